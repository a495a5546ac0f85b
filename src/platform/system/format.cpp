// wsprintf with the Win16 rules: arguments are 16-bit unless the 'l' prefix
// says 32, a precision on an integer is a minimum digit count, and the
// output never passes 1024 bytes including its NUL.
#include <cstdarg>
#include <cstring>
#include <string>

#include "vexplat/user.h"

namespace {

constexpr std::size_t OUTPUT_MAX = 1024;

// Writes straight into the caller's buffer and drops what passes the limit without an error.
// finish() must come last, as nothing before it writes the NUL.
class Output {
public:
    explicit Output(char* buffer) : buffer_(buffer) {}
    void put(char c) {
        // The last character goes to index 1022 at most, which leaves 1023 for the NUL.
        if (length_ + 1 < OUTPUT_MAX) buffer_[length_++] = c;
    }
    void put(const char* text, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) put(text[i]);
    }
    void pad(char c, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) put(c);
    }
    std::int16_t finish() {
        buffer_[length_] = '\0';
        return static_cast<std::int16_t>(length_);
    }

private:
    char* buffer_;
    std::size_t length_ = 0;
};

struct Spec {
    bool left = false;
    bool zero = false;
    bool alternate = false;
    std::size_t width = 0;
    // -1 means none was given, which differs from an explicit 0.
    int precision = -1;
    bool wide = false;  // 'l': a 32-bit argument
};

// Sign, prefix and digits laid out in the field.
void putField(Output& out, const Spec& spec, const char* prefix, const std::string& digits) {
    const std::size_t prefixLength = std::strlen(prefix);
    std::string body = digits;
    // Zeros up to the precision count as digits, so "%.3d" with 5 gives "005"; the sign is not
    // counted.
    if (spec.precision >= 0 && body.size() < static_cast<std::size_t>(spec.precision)) {
        body.insert(0, static_cast<std::size_t>(spec.precision) - body.size(), '0');
    }
    const std::size_t used = prefixLength + body.size();
    const std::size_t fill = spec.width > used ? spec.width - used : 0;
    // Tested before the zero flag, so "%-05d" with 42 gives "42" and three spaces.
    if (spec.left) {
        out.put(prefix, prefixLength);
        out.put(body.data(), body.size());
        out.pad(' ', fill);
    } else if (spec.zero) {
        // The sign goes before the zeros: "%05d" with -42 has 3 characters used and 2 to fill,
        // giving "-0042".
        out.put(prefix, prefixLength);
        out.pad('0', fill);
        out.put(body.data(), body.size());
    } else {
        out.pad(' ', fill);
        out.put(prefix, prefixLength);
        out.put(body.data(), body.size());
    }
}

std::string digitsOf(std::uint32_t value, unsigned base, bool upper) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    // The body runs once even for 0, which gives "0" rather than an empty text.
    do {
        digits.insert(digits.begin(), symbols[value % base]);
        value /= base;
    } while (value);
    return digits;
}

}  // namespace

// Returns the length without the NUL. A null buffer gives 0 and nothing is written; a null format
// gives an empty text.
extern "C" std::int16_t wsprintf(char* buffer, const char* format, ...) {
    if (!buffer) return 0;
    Output out(buffer);
    if (!format) return out.finish();
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        Spec spec;
        // Flags may come in any order and repeat. A '0' is a flag only before the width: in "%10d"
        // the 1 ends this loop and the width is 10.
        for (;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '0')
                spec.zero = true;
            else if (*p == '#')
                spec.alternate = true;
            else
                break;
        }
        while (*p >= '0' && *p <= '9')
            spec.width = spec.width * 10 + static_cast<std::size_t>(*p++ - '0');
        // Keeps pad() from counting through a huge width whose characters would be dropped anyway.
        spec.width = std::min(spec.width, OUTPUT_MAX);
        if (*p == '.') {
            ++p;
            // A point without digits means precision 0. The cap below applies at each digit, so a
            // long number cannot overflow the int.
            spec.precision = 0;
            while (*p >= '0' && *p <= '9')
                spec.precision = std::min<int>(spec.precision * 10 + (*p++ - '0'), OUTPUT_MAX);
        }
        if (*p == 'l' || *p == 'L') {
            spec.wide = true;
            ++p;
        }
        const char type = *p;
        // The format ended inside a conversion: "50%" gives "50", and no argument is read.
        if (!type) break;
        ++p;
        switch (type) {
            case 'd':
            case 'i': {
                const int raw = va_arg(args, int);
                // Without 'l' only the low 16 bits count, read as signed: 40000 prints as -25536.
                const std::int32_t value =
                    spec.wide ? static_cast<std::int32_t>(raw) : static_cast<std::int16_t>(raw);
                // Negated as unsigned, because -2147483648 has no positive counterpart in 32
                // signed bits; here it becomes 2147483648.
                const std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                                          : static_cast<std::uint32_t>(value);
                putField(out, spec, value < 0 ? "-" : "", digitsOf(magnitude, 10, false));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const unsigned raw = va_arg(args, unsigned);
                // Without 'l', -1 prints as 65535 or ffff.
                const std::uint32_t value = spec.wide ? raw : static_cast<std::uint16_t>(raw);
                const bool hex = type != 'u';
                const char* prefix =
                    hex && spec.alternate && value ? (type == 'x' ? "0x" : "0X") : "";
                putField(out, spec, prefix, digitsOf(value, hex ? 16 : 10, type == 'X'));
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(args, int));
                Spec plain = spec;
                // A precision would put zeros before the character, as it does for digits.
                plain.precision = -1;
                putField(out, plain, "", std::string(1, c));
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (!text) text = "(null)";
                std::size_t length = 0;
                // The precision caps the length: "%.3s" with "abcdef" gives "abc".
                while (text[length] &&
                       (spec.precision < 0 || length < static_cast<std::size_t>(spec.precision))) {
                    ++length;
                }
                Spec plain = spec;
                plain.precision = -1;
                // Texts are filled with spaces even under the zero flag: "%05s" with "ab" gives
                // three spaces and "ab".
                plain.zero = false;
                putField(out, plain, "", std::string(text, length));
                break;
            }
            default:
                out.put(type);  // '%%' and anything unknown: the character itself
                break;
        }
    }
    va_end(args);
    return out.finish();
}
