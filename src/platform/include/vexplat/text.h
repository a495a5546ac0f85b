// Characters between code page 437 and Unicode: what a byte of the fonts
// stands for, the byte that shows a character best, how many terminal cells a
// character takes, and a UTF-8 decoder that keeps its place across blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexplat::text {

// The character a code page 437 byte stands for (0x00: none; the control
// codes and 0x7F: their pictures).
char32_t oemCharacter(unsigned char oem);
// The byte that shows `c` best: its own, else the nearest one-cell glyph (a
// base letter, a plain quote or dash, a box piece of the same shape); never a
// control code (below 0x20, or 0x7F). nullopt where there is none.
std::optional<unsigned char> nearestOem(char32_t c);
// The nearest printable ASCII of a code page 437 byte ('?' where there is none).
char oemAscii(unsigned char oem);
// Terminal cells a character takes: 0 for combining marks and other zero-width
// characters, 2 for wide and full-width ones, else 1.
int cellWidth(char32_t c);

void appendUtf8(std::string& out, char32_t c);

// The value of a hexadecimal digit, -1 for any other character.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the user's locale (LC_ALL, LC_CTYPE, LANG) encodes text as UTF-8.
// The process's own locale is not changed.
bool localeIsUtf8();

// UTF-8 to characters, one block after another: a sequence cut at the end of
// a block is held until the next. Every ill-formed part (a byte that cannot
// start a sequence, a cut-short or overlong sequence, a surrogate, beyond
// U+10FFFF) gives one INVALID, as many as the Unicode standard's "maximal
// subparts"; nothing is dropped silently.
class Utf8Decoder {
public:
    static constexpr char32_t INVALID = 0xFFFFFFFF;

    template <class Sink>
    void feed(std::string_view bytes, Sink&& sink) {
        for (const char byte : bytes) step(static_cast<unsigned char>(byte), sink);
    }
    // Nothing more is coming (for now): a held sequence is ill-formed.
    template <class Sink>
    void flush(Sink&& sink) {
        if (need_ != 0) {
            need_ = 0;
            sink(INVALID);
        }
    }
    bool holding() const { return need_ != 0; }

private:
    template <class Sink>
    void step(unsigned char byte, Sink& sink) {
        if (need_ != 0) {
            if (byte >= low_ && byte <= high_) {
                code_ = (code_ << 6) | (byte & 0x3F);
                low_ = 0x80;
                high_ = 0xBF;
                if (--need_ == 0) sink(code_);
                return;
            }
            // The sequence ends short; the byte starts afresh.
            need_ = 0;
            sink(INVALID);
        }
        if (byte < 0x80) return sink(char32_t{byte});
        start(byte);
        if (need_ == 0) sink(INVALID);
    }
    // The bounds of the second byte, after the standard's table of well-formed sequences.
    void start(unsigned char lead);

    char32_t code_ = 0;
    int need_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

}  // namespace vexplat::text
