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
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BLOCK = 256;
constexpr std::uint16_t HM_SETPROPERTY_MESSAGE = 0x1005;
constexpr std::uint16_t INDEX_DISP = 45;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t ParseSize(const char* text) {
    char* end = nullptr;
    std::size_t size = std::strtoull(text, &end, 10);
    if (*end == 'K' || *end == 'k') size <<= 10;
    if (*end == 'M' || *end == 'm') size <<= 20;
    return size;
}

std::string Generate(std::size_t size) {
    char path[] = "/tmp/vtstreamXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const std::string command =
        std::string(VTSTREAM) + " " + path + " " + std::to_string(size) + " mixed 1 2>/dev/null";
    std::string bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(path);
    return bytes;
}

// libvterm with its screen layer, so that cells and pens are kept as ours are.
double RunVterm(const std::string& stream) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += BLOCK) {
        vterm_input_write(vt, stream.data() + at, std::min(BLOCK, stream.size() - at));
    }
    const double seconds = Seconds(Clock::now() - start);
    vterm_free(vt);
    return seconds;
}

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
            control.send(HM_SETPROPERTY_MESSAGE, INDEX_DISP, static_cast<std::intptr_t>(string));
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
    std::printf("  %-24s %8.1f MB/s   %5.2fx libvterm\n", what,
                static_cast<double>(bytes) / 1e6 / seconds, peerSeconds / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? ParseSize(argv[1]) : std::size_t{100} << 20;
    const std::string only = argc > 2 ? argv[2] : "all";
    const std::string stream = Generate(size);
    if (stream.size() != size) {
        std::fprintf(stderr, "cannot generate the stream with %s\n", VTSTREAM);
        return 1;
    }
    vexlink::Application app;
    std::printf(
        "emulation throughput, %zu bytes of the mixed stream in %zu-byte blocks, "
        "Emulation 4, 80 x 25\n",
        size, BLOCK);
    const double vterm = RunVterm(stream);
    std::printf("libvterm %.1f MB/s\n", static_cast<double>(size) / 1e6 / vterm);
    for (const bool direct : {false, true}) {
        std::printf("%s\n", direct ? "property-set message to the control:" : "Disp set by name:");
        if (only == "all" || only == "painted") {
            Report("painted, visible window", size, RunVexlink(app, stream, true, direct), vterm);
        }
        if (only == "all" || only == "hidden") {
            Report("hidden window", size, RunVexlink(app, stream, false, direct), vterm);
        }
    }
    return 0;
}
