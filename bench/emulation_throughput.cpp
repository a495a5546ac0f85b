// Emulation throughput: the mixed stream of the shared generator (text,
// SGR colours, cursor positioning, erase) through the control's terminal in
// 256-byte blocks set as Disp, with the message loop pumped after each block
// as a program's loop runs, against libvterm fed the same bytes into an
// 80 x 25 screen in the same run. Emulation 4 (VT100, a full emulator as
// libvterm is) is the headline, TTY the second row; each painted into a
// visible headless window and with the window hidden. Each figure is the
// median of the per-iteration ratios.
//
//   emulation_throughput [SIZE [all|painted|hidden [ITERATIONS]]]
//     SIZE in bytes, suffix K or M (default 16M); ITERATIONS defaults to 5
#include <vexlink/vexlink.h>

#include <cstdio>
#include <string>

#include "vterm_peer.h"

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? bench::ParseSize(argv[1]) : std::size_t{16} << 20;
    const std::string only = argc > 2 ? argv[2] : "all";
    const int iterations = bench::Iterations(argc, argv);
    const std::string stream = bench::Generate(size, "mixed");
    if (stream.size() != size) {
        std::fprintf(stderr, "cannot generate the stream with %s\n", VTSTREAM);
        return 1;
    }
    vexlink::Application app;
    std::printf(
        "emulation throughput, %zu bytes of the mixed stream in %zu-byte blocks, loop pumped "
        "after each, 80 x 25, median of %d iterations\n",
        size, bench::BLOCK, iterations);
    if (only == "all" || only == "painted") {
        bench::Compare(app, "Emulation 4, painted", stream, {4, true, 0}, iterations);
        bench::Compare(app, "Emulation 1, painted", stream, {1, true, 0}, iterations);
    }
    if (only == "all" || only == "hidden") {
        bench::Compare(app, "Emulation 4, hidden", stream, {4, false, 0}, iterations);
        bench::Compare(app, "Emulation 1, hidden", stream, {1, false, 0}, iterations);
    }
    return 0;
}
