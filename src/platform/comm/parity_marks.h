// Received data from a tty in PARMRK mode: a real 0xFF arrives doubled
// (0xFF 0xFF), a byte with a parity or framing error as 0xFF 0x00 byte, and a
// break as 0xFF 0x00 0x00. Sequences may be split across reads, so the
// parser keeps its place between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexplat::comm {

enum class Received { Data, Marked, Break };

class ParityMarkParser {
public:
    // Calls sink(Received, byte) for every item the bytes complete.
    template <typename Sink>
    void feed(const std::uint8_t* bytes, std::size_t count, Sink&& sink) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t byte = bytes[i];
            switch (state_) {
                case State::Plain:
                    if (byte == 0xFF) {
                        state_ = State::AfterEscape;
                    } else {
                        sink(Received::Data, byte);
                    }
                    break;
                case State::AfterEscape:
                    if (byte == 0x00) {
                        state_ = State::AfterMark;
                    } else {
                        // 0xFF 0xFF is a real 0xFF; any other follower cannot come
                        // from the kernel, so both bytes are kept as data.
                        state_ = State::Plain;
                        sink(Received::Data, 0xFF);
                        if (byte != 0xFF) sink(Received::Data, byte);
                    }
                    break;
                case State::AfterMark:
                    state_ = State::Plain;
                    sink(byte == 0x00 ? Received::Break : Received::Marked, byte);
                    break;
            }
        }
    }

    void reset() { state_ = State::Plain; }

private:
    enum class State { Plain, AfterEscape, AfterMark };
    State state_ = State::Plain;
};

}  // namespace vexplat::comm
