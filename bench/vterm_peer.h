// What the terminal benchmarks share: the stream from the shared generator
// and libvterm, the peer they are measured against, fed the same bytes.
#pragma once

#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

// libvterm with its screen layer, so that cells and pens are kept as ours
// are, 80 x 25, fed in the same blocks; the seconds it took.
inline double RunVterm(const std::string& stream) {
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

}  // namespace bench
