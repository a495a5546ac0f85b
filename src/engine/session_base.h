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

inline std::string more_than_announced(std::uint64_t size) {
    return "the sender sent more than the " + std::to_string(size) + " bytes it announced";
}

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
            progress_at_ = now;
        }
        if (!input.empty()) last_heard_ = now;
    }

    bool line_dead() const { return contact_ && now_ - last_heard_ >= timing_.dead_line_ms; }

    // True once timing_.stall_ms have passed since the transfer last moved on: a new byte of the
    // current file done (its highest count so far, so data sent or asked for again does not
    // count) or a file completed. Called once a step, after begin_step.
    bool stalled() {
        if (progress_.file_number != seen_file_ || progress_.files_completed != seen_completed_) {
            if (progress_.files_completed != seen_completed_) progress_at_ = now_;
            seen_file_ = progress_.file_number;
            seen_completed_ = progress_.files_completed;
            seen_bytes_ = progress_.bytes_done;
        } else if (progress_.bytes_done > seen_bytes_) {
            seen_bytes_ = progress_.bytes_done;
            progress_at_ = now_;
        }
        return now_ - progress_at_ >= timing_.stall_ms;
    }
    std::string stall_text() const {
        return "no progress for " + std::to_string(timing_.stall_ms / 1000) + " s";
    }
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
    std::uint64_t progress_at_ = 0;
    unsigned seen_file_ = 0;
    unsigned seen_completed_ = 0;
    std::uint64_t seen_bytes_ = 0;
    bool started_ = false;
    bool contact_ = false;
    StepState done_ = StepState::Running;
};

}  // namespace vexengine
