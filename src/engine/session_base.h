// What every protocol core shares: the output buffer of a step, the ways a step ends, and the
// dead-line watch that bounds a transfer on a silent line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session.h"

namespace vexengine {

inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, BS = 0x08, NAK = 0x15,
                              CAN = 0x18, SUB = 0x1A;

class SessionBase : public Session {
protected:
    explicit SessionBase(const Timing& timing) : timing_(timing) {}

    // Opens a step: clears the output and notes when the line last spoke.
    void begin_step(std::span<const std::uint8_t> input, std::uint64_t now) {
        out_.clear();
        now_ = now;
        if (!started_) {
            started_ = true;
            last_heard_ = now;
        }
        if (!input.empty()) last_heard_ = now;
    }
    // A wait whose output, if any, answers the input of this step after timing_.turnaround_us.
    Step wait_with_turnaround(std::uint64_t deadline) {
        return {out_, StepState::WaitInput, deadline, out_.empty() ? 0 : timing_.turnaround_us};
    }

    bool line_dead() const { return contact_ && now_ - last_heard_ >= timing_.dead_line_ms; }
    void note_contact() { contact_ = true; }

    void emit(std::uint8_t byte) { out_.push_back(byte); }
    void emit(std::span<const std::uint8_t> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void emit_cancel() {
        out_.insert(out_.end(), 8, CAN);
        out_.insert(out_.end(), 8, BS);
    }

    Step running() { return {out_, StepState::Running, 0}; }
    Step wait_until(std::uint64_t deadline) { return {out_, StepState::WaitInput, deadline}; }
    Step finished() {
        done_ = StepState::Finished;
        return {out_, StepState::Finished, 0};
    }
    Step failed(FailureKind kind, std::string text, bool cancel_peer = true) {
        if (cancel_peer) emit_cancel();
        failure_ = {kind, std::move(text)};
        done_ = StepState::Failed;
        return {out_, StepState::Failed, 0};
    }
    // Once ended, a session stays ended and sends nothing more.
    bool ended() const { return done_ != StepState::Running; }
    Step repeat_end() {
        out_.clear();
        return {out_, done_, 0};
    }

    Timing timing_;
    std::vector<std::uint8_t> out_;
    std::uint64_t now_ = 0;
    std::uint64_t last_heard_ = 0;

private:
    bool started_ = false;
    bool contact_ = false;
    StepState done_ = StepState::Running;
};

}  // namespace vexengine
