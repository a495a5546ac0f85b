// What received bytes become before the terminal shows them: picocom's input
// maps (--imap), UTF-8 shown in code page 437 (--charset utf-8), tio's hex
// display (--hex) and line timestamps (--timestamp). The control shows one
// code page 437 byte per cell; what it is given here is already that.
#pragma once

#include <vexplat/text.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "byte_maps.h"

namespace vexterm {

enum class Charset { Cp437, Utf8 };
// tio's timestamp formats.
enum class Timestamps { Off, Clock, SinceStart, SincePrevious, Iso8601, Epoch, EpochMicroseconds };

struct ViewChoice {
    ByteMaps maps = 0;
    Charset charset = Charset::Cp437;
    bool hex = false;
    Timestamps timestamps = Timestamps::Off;
    int hexWidth = 0;  // hex: a new line after this many bytes (tio's hexN); 0: none
};

using WallClock = std::chrono::system_clock;

// The byte shown for what has no glyph and for ill-formed UTF-8 ("¿").
constexpr char REPLACEMENT = '\xA8';
// In hex mode without a width, a timestamp starts a new line after this long
// without bytes (tio's default).
constexpr auto HEX_TIMESTAMP_GAP = std::chrono::milliseconds(200);

class ReceiveView {
public:
    explicit ReceiveView(const ViewChoice& choice) : choice_(choice) {}

    const ViewChoice& choice() const { return choice_; }
    // From the next bytes on; a timestamp comes before the next character.
    void choose(const ViewChoice& choice);

    // Whether received bytes need this at all; if not they go to the terminal as they come.
    bool active() const;
    // What bytes read at `now` show as.
    std::string received(std::string_view bytes, WallClock::time_point now);
    // What the local echo of sent bytes shows as: no maps and no timestamps.
    std::string echoed(std::string_view bytes);
    // A sequence cut short that nothing has completed: shown as ill-formed.
    bool holding() const { return line_.holding(); }
    std::string flush(WallClock::time_point now);

private:
    // A timestamp before the first character of a line.
    void lineStamp(char32_t c, std::string& out, WallClock::time_point now);
    void stamp(std::string& out, WallClock::time_point now);

    ViewChoice choice_;
    vexplat::text::Utf8Decoder line_;
    vexplat::text::Utf8Decoder echo_;
    bool lineStart_ = true;
    std::optional<WallClock::time_point> started_;
    std::optional<WallClock::time_point> previous_;   // the last timestamp
    std::optional<WallClock::time_point> lastBlock_;  // hex mode: the last bytes' time
    std::size_t hexCount_ = 0;                        // bytes shown in hex
};

// "[14:03:01.123] " and the other formats, as tio writes them.
std::string formatTimestamp(Timestamps format, WallClock::time_point now,
                            WallClock::time_point start, WallClock::time_point previous);

}  // namespace vexterm
