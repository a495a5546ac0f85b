// Terminal throughput: a stream of text lines, and one of bare line ends,
// through the control's terminal in 256-byte blocks set as Disp, with the
// message loop pumped after each block as a program's loop runs, against
// libvterm fed the same bytes into an 80 x 25 screen in the same run.
// Emulation 4 (VT100, a full emulator as libvterm is) is the headline, TTY
// the second row; each painted into a visible headless window, with the
// window hidden, and painted with a scroll-back, whose scroll bar narrows
// the client area so a line feed scrolls a band with a fixed strip beside
// it; there libvterm keeps as many lines of scroll-back, and the ratio to
// libvterm keeping none follows. Each figure is the median of the
// per-iteration ratios.
//
//   terminal_throughput [SIZE [all|painted|hidden|scrollback [ITERATIONS]]]
//     SIZE in bytes of the text stream, suffix K or M (default 16M); the
//     line-end stream is an eighth of it (each of its bytes scrolls the
//     screen). ITERATIONS defaults to 5.
#include <vexlink/vexlink.h>

#include <cstdio>
#include <string>

#include "vterm_peer.h"

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? bench::ParseSize(argv[1]) : std::size_t{16} << 20;
    const std::string only = argc > 2 ? argv[2] : "all";
    const int iterations = bench::Iterations(argc, argv);
    auto wanted = [&](const char* figure) { return only == "all" || only == figure; };
    const std::string text = bench::Generate(size, "text");
    if (text.size() != size) {
        std::fprintf(stderr, "cannot generate the stream with %s\n", VTSTREAM);
        return 1;
    }
    std::string lineEnds;
    while (lineEnds.size() < size / 8) lineEnds += "\r\n";

    vexlink::Application app;
    std::printf(
        "terminal throughput, %zu-byte blocks, loop pumped after each, 80 x 25, "
        "median of %d iterations\n",
        bench::BLOCK, iterations);
    const struct {
        const char* name;
        const std::string& bytes;
    } streams[] = {{"text lines", text}, {"CR LF only", lineEnds}};
    const struct {
        const char* name;
        const char* figure;
        bench::Terminal terminal;
    } rows[] = {
        {"Emulation 4, painted", "painted", {4, true, 0}},
        {"Emulation 1, painted", "painted", {1, true, 0}},
        {"Emulation 4, hidden", "hidden", {4, false, 0}},
        {"Emulation 1, hidden", "hidden", {1, false, 0}},
        {"Emulation 4, ScrollRows 200 (bar)", "scrollback", {4, true, 200}},
        {"Emulation 1, ScrollRows 200 (bar)", "scrollback", {1, true, 200}},
    };
    for (const auto& stream : streams) {
        std::printf("%s, %zu bytes:\n", stream.name, stream.bytes.size());
        for (const auto& row : rows)
            if (wanted(row.figure))
                bench::Compare(app, row.name, stream.bytes, row.terminal, iterations);
    }
    return 0;
}
