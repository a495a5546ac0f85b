// Emulation throughput: the mixed stream of the shared generator (text,
// SGR colours, cursor positioning, erase) through the control's terminal in
// 256-byte blocks with Emulation 4 (VT100), painted into a visible headless
// window and with the window hidden, against libvterm fed the same bytes
// into an 80 x 25 screen in the same run. Each block goes in as a Disp
// set, once by name through the application API and once as the host's
// property-set message straight to the control, which leaves out the
// runtime's look-up of the name and times the terminal alone.
//
//   emulation_throughput [SIZE [all|painted|hidden]]
//     SIZE in bytes, suffix K or M (default 100M)
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/host.h>
#include <vexplat/user.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
constexpr std::uint16_t INDEX_DISP = 45;

template <typename Fn>
Fn Slot(WORD slot) {
    return reinterpret_cast<Fn>(HostFunctionTable()[slot / 4]);
}

double RunVexlink(vexlink::Application& app, const std::string& stream, bool visible, bool direct) {
    vexlink::Control& control = app.form().add("Term");
    control.set("Emulation", 4);
    control.set("AutoSize", -1);  // 80 x 25 cells of 8 x 16: 640 x 400
    if (!visible) ShowWindow(control.window(), SW_HIDE);
    app.pumpPending();
    const auto create = Slot<HostCreateTempCountedStringFn>(SLOT_CREATE_TEMP_COUNTED_STRING);
    const auto destroy = Slot<HostDestroyCountedStringFn>(SLOT_DESTROY_COUNTED_STRING);
    std::string block;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        const std::size_t length = std::min(BLOCK, stream.size() - at);
        if (direct) {
            const HLSTR string = create(stream.data() + at, static_cast<DWORD>(length));
            control.send(HM_SETPROPERTY, INDEX_DISP, static_cast<std::intptr_t>(string));
            destroy(string);
        } else {
            block.assign(stream, at, length);
            control.set("Disp", block);
        }
    }
    app.pumpPending();
    const double seconds = Seconds(Clock::now() - start);
    app.form().remove("Term");
    return seconds;
}

void Report(const char* what, std::size_t bytes, double seconds, double peerSeconds) {
    std::printf("  %-24s %8.1f MB/s   %5.2fx libvterm (%.1f MB/s)\n", what,
                static_cast<double>(bytes) / 1e6 / seconds, peerSeconds / seconds,
                static_cast<double>(bytes) / 1e6 / peerSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? ParseSize(argv[1]) : std::size_t{100} << 20;
    const std::string only = argc > 2 ? argv[2] : "all";
    const std::string stream = Generate(size, "mixed");
    if (stream.size() != size) {
        std::fprintf(stderr, "cannot generate the stream with %s\n", VTSTREAM);
        return 1;
    }
    vexlink::Application app;
    std::printf(
        "emulation throughput, %zu bytes of the mixed stream in %zu-byte blocks, "
        "Emulation 4, 80 x 25\n",
        size, BLOCK);
    // libvterm runs just before and just after each figure, so a change in the
    // machine's load during the run moves both sides of the ratio.
    auto paired = [&](const char* what, bool visible, bool direct) {
        const double before = RunVterm(stream);
        const double ours = RunVexlink(app, stream, visible, direct);
        const double vterm = (before + RunVterm(stream)) / 2;
        Report(what, size, ours, vterm);
    };
    for (const bool direct : {false, true}) {
        std::printf("%s\n", direct ? "property-set message to the control:" : "Disp set by name:");
        if (only == "all" || only == "painted") paired("painted, visible window", true, direct);
        if (only == "all" || only == "hidden") paired("hidden window", false, direct);
    }
    return 0;
}
