// What the terminal benchmarks share: the stream from the shared generator,
// libvterm, the peer they are measured against, fed the same bytes, the
// control fed them as a program does, and the paired iterations.
#pragma once

#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/user.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BLOCK = 256;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes, with an optional K or M suffix.
inline std::size_t ParseSize(const char* text) {
    char* end = nullptr;
    std::size_t size = std::strtoull(text, &end, 10);
    if (*end == 'K' || *end == 'k') size <<= 10;
    if (*end == 'M' || *end == 'm') size <<= 20;
    return size;
}

// `size` bytes of the generator's "text" or "mixed" stream, seed 1.
inline std::string Generate(std::size_t size, const char* mode) {
    char path[] = "/tmp/vtstreamXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const std::string command = std::string(VTSTREAM) + " " + path + " " + std::to_string(size) +
                                " " + mode + " 1 2>/dev/null";
    std::string bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(path);
    return bytes;
}

// A scroll-back as a libvterm program keeps one: the lines its screen pushes
// off the top, copied into a ring of `rows` lines.
struct VtermScrollBack {
    std::vector<VTermScreenCell> cells;
    std::size_t rows = 0, next = 0;
};

inline int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* back = static_cast<VtermScrollBack*>(user);
    const auto width = static_cast<std::size_t>(cols);
    if (back->cells.size() < back->rows * width) return 0;
    std::copy(cells, cells + width, back->cells.begin() + static_cast<long>(back->next * width));
    back->next = (back->next + 1) % back->rows;
    return 1;
}

// libvterm with its screen layer, so that cells and pens are kept as ours
// are, 80 x 25, fed in the same blocks, keeping `scrollRows` lines of
// scroll-back as the control does (none: no callbacks at all, its fastest);
// the seconds it took.
inline double RunVterm(const std::string& stream, int scrollRows = 0) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = PushLine;
    VtermScrollBack back;
    back.rows = static_cast<std::size_t>(scrollRows);
    back.cells.resize(back.rows * 80);
    if (scrollRows > 0) vterm_screen_set_callbacks(screen, &callbacks, &back);
    vterm_screen_reset(screen, 1);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        vterm_input_write(vt, stream.data() + at, std::min(BLOCK, stream.size() - at));
    }
    const double seconds = Seconds(Clock::now() - start);
    vterm_free(vt);
    return seconds;
}

struct Terminal {
    int emulation = 4;    // 4 VT100, a full emulator as libvterm is; 1 TTY
    bool visible = true;  // hidden: the window is not shown, nothing is painted
    int scrollRows = 0;   // a scroll-back: its scroll bar narrows the client area
};

// The control as a program drives it: an 80 x 25 terminal on a form, each
// block set as Disp by name and the message loop pumped after it, so
// painting waits for nothing. The seconds it took.
inline double RunControl(vexlink::Application& app, const std::string& stream, Terminal terminal) {
    // The form grows round a control with a scroll bar: each run starts from the same size.
    RECT formRect{};
    GetWindowRect(app.form().window(), &formRect);
    vexlink::Control& control = app.form().add("Term");
    control.set("Emulation", terminal.emulation);
    control.set("AutoSize", -1);  // 80 x 25 cells of 8 x 16: 640 x 400
    if (terminal.scrollRows > 0) control.set("ScrollRows", terminal.scrollRows);
    if (!terminal.visible) ShowWindow(control.window(), SW_HIDE);
    app.pumpPending();
    std::string block;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        block.assign(stream, at, BLOCK);
        control.set("Disp", block);
        app.pumpPending();
    }
    const double seconds = Seconds(Clock::now() - start);
    app.form().remove("Term");
    SetWindowPos(
        app.form().window(), 0, 0, 0, static_cast<std::int16_t>(formRect.right - formRect.left),
        static_cast<std::int16_t>(formRect.bottom - formRect.top), SWP_NOMOVE | SWP_NOZORDER);
    app.pumpPending();
    return seconds;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Rates {
    std::vector<double> ours, theirs, ratios;
};

inline void PrintRates(const char* what, const char* peer, const Rates& rates) {
    const auto [low, high] = std::minmax_element(rates.ratios.begin(), rates.ratios.end());
    std::printf("  %-34s %8.1f MB/s   %5.2fx %s (%.1f MB/s; ratios %.2f..%.2f)\n", what,
                Median(rates.ours), Median(rates.ratios), peer, Median(rates.theirs), *low, *high);
}

// `iterations` runs of the control and libvterm on the same bytes, side by
// side (which goes first alternates), and one line: the medians of both
// rates and of the per-iteration ratios. With a scroll-back, libvterm keeps
// as many lines, and a second line gives the ratio to libvterm keeping none,
// run in the same iterations.
inline void Compare(vexlink::Application& app, const char* what, const std::string& stream,
                    Terminal terminal, int iterations) {
    Rates kept, bare;
    const double mb = static_cast<double>(stream.size()) / 1e6;
    for (int i = 0; i < iterations; ++i) {
        double peer = 0, peerBare = 0, control = 0;
        auto runPeers = [&] {
            peer = RunVterm(stream, terminal.scrollRows);
            if (terminal.scrollRows > 0) peerBare = RunVterm(stream);
        };
        if (i % 2 == 0) {
            runPeers();
            control = RunControl(app, stream, terminal);
        } else {
            control = RunControl(app, stream, terminal);
            runPeers();
        }
        kept.ours.push_back(mb / control);
        kept.theirs.push_back(mb / peer);
        kept.ratios.push_back(peer / control);
        if (terminal.scrollRows > 0) {
            bare.ours.push_back(mb / control);
            bare.theirs.push_back(mb / peerBare);
            bare.ratios.push_back(peerBare / control);
        }
    }
    PrintRates(what, terminal.scrollRows > 0 ? "libvterm, same scroll-back" : "libvterm", kept);
    if (terminal.scrollRows > 0) PrintRates("  (the same run)", "libvterm, no scroll-back", bare);
    std::fflush(stdout);
}

// The third argument of a benchmark: iterations, at least 5 unless asked.
inline int Iterations(int argc, char** argv) {
    const int n = argc > 3 ? std::atoi(argv[3]) : 5;
    return n > 0 ? n : 5;
}

}  // namespace bench
