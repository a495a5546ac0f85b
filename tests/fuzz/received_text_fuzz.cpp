// Fuzz target for what vexterm makes of received bytes (libFuzzer): the UTF-8
// decoder and the view around it (maps, code page 437, timestamps, hex). The
// first byte chooses the maps and the mode and how the rest is cut into
// reads. Oracles: the characters do not depend on where the reads are cut;
// well-formed input decodes back to itself; nothing is dropped (every byte is
// in a character or in an ill-formed part); the screen never gets a control
// code the line did not send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "byte_maps.h"
#include "receive_view.h"
#include "vexplat/text.h"

namespace {

using vexplat::text::Utf8Decoder;

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<char32_t> decode(std::string_view bytes, std::size_t piece) {
    Utf8Decoder decoder;
    std::vector<char32_t> out;
    auto sink = [&](char32_t c) { out.push_back(c); };
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        decoder.feed(bytes.substr(at, piece), sink);
    decoder.flush(sink);
    return out;
}

std::size_t controls(std::string_view bytes) {
    std::size_t n = 0;
    for (char b : bytes) n += static_cast<unsigned char>(b) < 0x20 || b == 0x7F;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t piece = 1 + (mode & 0x07);

    const std::vector<char32_t> whole = decode(bytes, bytes.size() + 1);
    check(decode(bytes, piece) == whole);
    std::string again;
    std::size_t invalid = 0;
    for (char32_t c : whole) {
        if (c == Utf8Decoder::INVALID) {
            ++invalid;
        } else {
            check(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
            vexplat::text::appendUtf8(again, c);
        }
    }
    if (invalid == 0) check(again == bytes);
    check(again.size() + invalid <= bytes.size());
    check(again.size() + invalid * 4 >= bytes.size());

    // The view: the code page 437 bytes the screen gets.
    const bool utf8 = mode & 0x08, hex = (mode & 0x30) == 0x30;
    const auto timestamps = (mode & 0x40) ? vexterm::Timestamps::Clock : vexterm::Timestamps::Off;
    const vexterm::ByteMaps maps = (mode & 0x80) ? 0x3FFF & (mode * 0x2F1u) : 0;
    const int hexWidth = (mode & 0x04) ? 1 + (mode & 0x03) * 5 : 0;
    vexterm::ReceiveView view(
        {maps, utf8 ? vexterm::Charset::Utf8 : vexterm::Charset::Cp437, hex, timestamps, hexWidth});
    const auto now = vexterm::WallClock::now();
    std::string shown;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        shown += view.received(bytes.substr(at, piece), now);
    shown += view.flush(now);
    check(!view.holding());
    if (hex) {
        check(controls(shown) <= 2 * bytes.size() + 2);
    } else if (maps == 0) {
        // Control codes reach the screen as sent, and only those (timestamps
        // and glyphs add none).
        check(controls(shown) == controls(bytes));
        if (utf8 && timestamps == vexterm::Timestamps::Off) check(shown.size() <= 2 * whole.size());
    }
    return 0;
}
