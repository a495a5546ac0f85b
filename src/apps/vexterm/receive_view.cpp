#include "receive_view.h"

#include <cstdio>
#include <ctime>

namespace vexterm {
namespace {

using vexplat::text::Utf8Decoder;

// The code page 437 bytes of one character: nothing for a zero-width one, the
// nearest glyph (or the replacement), and a blank after a wide one so that
// the columns stay where the far end counts them.
void appendGlyph(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    if (c == Utf8Decoder::INVALID) {
        out += REPLACEMENT;
        return;
    }
    const int width = vexplat::text::cellWidth(c);
    if (width == 0) return;
    const auto oem = vexplat::text::nearestOem(c);
    out += oem ? static_cast<char>(*oem) : REPLACEMENT;
    if (width == 2) out += ' ';
}

void appendHex(unsigned char byte, std::string& out) {
    constexpr char DIGITS[] = "0123456789abcdef";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
    out += ' ';
}

}  // namespace

std::string formatTimestamp(Timestamps format, WallClock::time_point now,
                            WallClock::time_point start, WallClock::time_point previous) {
    using namespace std::chrono;
    WallClock::duration shown = now.time_since_epoch();
    if (format == Timestamps::SinceStart) shown = now - start;
    if (format == Timestamps::SincePrevious) shown = now - previous;
    if (shown < WallClock::duration::zero()) shown = WallClock::duration::zero();
    const auto seconds = duration_cast<std::chrono::seconds>(shown);
    const auto micros = duration_cast<microseconds>(shown - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    char text[64] = "";
    switch (format) {
        case Timestamps::Off:
            return {};
        case Timestamps::Clock:
            localtime_r(&whole, &parts);
            std::strftime(text, sizeof text, "%H:%M:%S", &parts);
            break;
        case Timestamps::SinceStart:
        case Timestamps::SincePrevious:
            gmtime_r(&whole, &parts);
            std::strftime(text, sizeof text, "%H:%M:%S", &parts);
            break;
        case Timestamps::Iso8601:
            localtime_r(&whole, &parts);
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
            break;
        case Timestamps::Epoch:
        case Timestamps::EpochMicroseconds:
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(whole));
            break;
    }
    char fraction[16];
    const int part = static_cast<int>(micros % 1000000);
    if (format == Timestamps::EpochMicroseconds)
        std::snprintf(fraction, sizeof fraction, ".%06d", part);
    else
        std::snprintf(fraction, sizeof fraction, ".%03d", part / 1000);
    return "[" + std::string(text) + fraction + "] ";
}

void ReceiveView::choose(const ViewChoice& choice) {
    if (choice.timestamps != choice_.timestamps) lineStart_ = true;
    if (choice.hex != choice_.hex) {
        lastBlock_.reset();
        hexCount_ = 0;
    }
    choice_ = choice;
}

bool ReceiveView::active() const {
    return choice_.maps != 0 || choice_.charset == Charset::Utf8 || choice_.hex ||
           choice_.timestamps != Timestamps::Off;
}

void ReceiveView::stamp(std::string& out, WallClock::time_point now) {
    if (!started_) started_ = now;
    out += formatTimestamp(choice_.timestamps, now, *started_, previous_.value_or(now));
    previous_ = now;
}

void ReceiveView::lineStamp(char32_t c, std::string& out, WallClock::time_point now) {
    if (choice_.timestamps == Timestamps::Off) return;
    if (lineStart_ && c != '\r' && c != '\n') {
        stamp(out, now);
        lineStart_ = false;
    }
    if (c == '\n') lineStart_ = true;
}

std::string ReceiveView::received(std::string_view bytes, WallClock::time_point now) {
    std::string out;
    if (bytes.empty()) return out;
    if (choice_.hex && choice_.hexWidth > 0) {
        // tio's hexN: a new line, with its timestamp, every N bytes.
        const auto width = static_cast<std::size_t>(choice_.hexWidth);
        for (char byte : bytes) {
            if (hexCount_ % width == 0) {
                if (hexCount_ > 0) out += "\r\n";
                if (choice_.timestamps != Timestamps::Off) stamp(out, now);
            }
            ++hexCount_;
            appendHex(static_cast<unsigned char>(byte), out);
        }
        return out;
    }
    if (choice_.hex) {
        // tio: a timestamp once the line has been quiet for a while, then every byte's code.
        if (choice_.timestamps != Timestamps::Off &&
            (!lastBlock_ || now - *lastBlock_ > HEX_TIMESTAMP_GAP)) {
            if (lastBlock_) out += "\r\n";
            stamp(out, now);
        }
        lastBlock_ = now;
        out.reserve(out.size() + bytes.size() * 3);
        for (char byte : bytes) appendHex(static_cast<unsigned char>(byte), out);
        return out;
    }
    out.reserve(bytes.size() + bytes.size() / 8);
    std::string mapped;
    std::string_view shown = bytes;
    if (choice_.maps != 0) {
        mapped.reserve(bytes.size());
        for (char byte : bytes) applyByteMaps(choice_.maps, byte, mapped);
        shown = mapped;
    }
    if (choice_.charset == Charset::Utf8) {
        line_.feed(shown, [&](char32_t c) {
            lineStamp(c, out, now);
            appendGlyph(c, out);
        });
    } else if (choice_.timestamps != Timestamps::Off) {
        for (char byte : shown) {
            lineStamp(static_cast<unsigned char>(byte), out, now);
            out += byte;
        }
    } else {
        out.append(shown);
    }
    return out;
}

std::string ReceiveView::flush(WallClock::time_point now) {
    std::string out;
    line_.flush([&](char32_t c) {
        lineStamp(c, out, now);
        appendGlyph(c, out);
    });
    return out;
}

std::string ReceiveView::echoed(std::string_view bytes) {
    std::string out;
    if (choice_.hex) {
        for (char byte : bytes) appendHex(static_cast<unsigned char>(byte), out);
    } else if (choice_.charset == Charset::Utf8) {
        echo_.feed(bytes, [&](char32_t c) { appendGlyph(c, out); });
    } else {
        out.append(bytes);
    }
    return out;
}

}  // namespace vexterm
