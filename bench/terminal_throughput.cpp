// Terminal throughput: a stream of text lines (and one of bare line ends)
// through the control's terminal in 256-byte blocks with Emulation 1 (TTY),
// painted into a visible headless window and with the window hidden,
// against libvterm fed the same bytes into an 80 x 25 screen in the same
// run. Also the FastScroll figure: the same painted stream with a large
// receive backlog, where the screen jumps many lines at a time, and the
// painted stream with a scroll-back, whose scroll bar narrows the client area
// so a line feed scrolls a band with a fixed strip beside it.
//
//   terminal_throughput [SIZE [all|painted|hidden|fast|scrollback]]
//     SIZE in bytes, suffix K or M (default 100M); the second word runs one
//     of the figures only (for profiling)
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/host.h>
#include <vexplat/user.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "vterm_peer.h"

namespace {

using bench::BLOCK;
using bench::Clock;
using bench::Generate;
using bench::ParseSize;
using bench::RunVterm;
using bench::Seconds;
constexpr std::size_t OFFSET_RECEIVE_BACKLOG = 0x042;  // of the control's record

struct Options {
    bool visible = true;
    std::uint16_t backlog = 0;  // what the receive handler would have seen waiting
    int scrollRows = 0;         // scroll-back: the client area shares the form with a scroll bar
};

double RunVexlink(vexlink::Application& app, const std::string& stream, Options options) {
    // The form grows round a control with a scroll bar: each figure starts from the same size.
    RECT formRect{};
    GetWindowRect(app.form().window(), &formRect);
    vexlink::Control& control = app.form().add("Term");
    control.set("Emulation", 1);
    control.set("AutoSize", -1);  // 80 x 25 cells of 8 x 16: 640 x 400
    control.set("FastScroll", -1);
    if (options.scrollRows > 0) control.set("ScrollRows", options.scrollRows);
    if (!options.visible) ShowWindow(control.window(), SW_HIDE);
    app.pumpPending();
    const auto getInstance =
        reinterpret_cast<HostGetInstanceFn>(HostFunctionTable()[SLOT_GET_INSTANCE / 4]);
    auto* record = static_cast<std::uint8_t*>(getInstance(control.handle()));
    std::memcpy(record + OFFSET_RECEIVE_BACKLOG, &options.backlog, sizeof options.backlog);

    std::string block;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        block.assign(stream, at, BLOCK);
        control.set("Disp", block);
    }
    app.pumpPending();
    const double seconds = Seconds(Clock::now() - start);
    app.form().remove("Term");
    SetWindowPos(
        app.form().window(), 0, 0, 0, static_cast<std::int16_t>(formRect.right - formRect.left),
        static_cast<std::int16_t>(formRect.bottom - formRect.top), SWP_NOMOVE | SWP_NOZORDER);
    app.pumpPending();
    return seconds;
}

void Report(const char* what, std::size_t bytes, double seconds, double peerSeconds) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("  %-38s %8.1f MB/s   %5.2fx libvterm\n", what, mb / seconds,
                peerSeconds / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? ParseSize(argv[1]) : std::size_t{100} << 20;
    const std::string only = argc > 2 ? argv[2] : "all";
    auto wanted = [&](const char* figure) { return only == "all" || only == figure; };
    const std::string text = Generate(size, "text");
    if (text.size() != size) {
        std::fprintf(stderr, "cannot generate the stream with %s\n", VTSTREAM);
        return 1;
    }
    std::string lineEnds;
    while (lineEnds.size() < size) lineEnds += "\r\n";

    vexlink::Application app;
    std::printf("terminal throughput, %zu bytes in %zu-byte blocks, Emulation 1, 80 x 25\n", size,
                BLOCK);
    const struct {
        const char* name;
        const std::string& bytes;
    } streams[] = {{"text lines", text}, {"CR LF only", lineEnds}};
    for (const auto& stream : streams) {
        const double vterm = RunVterm(stream.bytes);
        std::printf("%s: libvterm %.1f MB/s\n", stream.name, stream.bytes.size() / 1e6 / vterm);
        if (wanted("painted")) {
            Report("painted, visible window", stream.bytes.size(),
                   RunVexlink(app, stream.bytes, {}), vterm);
        }
        if (wanted("hidden")) {
            Report("hidden window", stream.bytes.size(), RunVexlink(app, stream.bytes, {false, 0}),
                   vterm);
        }
        if (wanted("fast")) {
            Report("painted, FastScroll backlog 20000", stream.bytes.size(),
                   RunVexlink(app, stream.bytes, {true, 20000}), vterm);
        }
        if (wanted("scrollback")) {
            Report("painted, ScrollRows 200 (scroll bar)", stream.bytes.size(),
                   RunVexlink(app, stream.bytes, {true, 0, 200}), vterm);
        }
    }
    return 0;
}
