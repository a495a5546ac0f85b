// The engine's progress display when the control asks for one (XferStatusDialog 1 or 2): the
// lines go to the control's host, which draws them in a window of its display, or, in direct
// mode, to a status line on standard error.
//   1 (modeless): one line rewritten in place, at most four times a second, and erased when the
//     transfer ends; the application learns the outcome from XferStatus as usual.
//   2 (modal): the same line, but what a modal box would make the user see stays on the screen:
//     a line for each file's end and one for the transfer's outcome.
// Not on a terminal, rewriting in place makes no sense: every update is a line of its own, at
// most one a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "session.h"

namespace vexengine {

enum class ProgressStyle { Modeless = 1, Modal = 2 };

// "name: 1048576/4194304 bytes (25%), 1.2 MB/s"; the size part only when known.
std::string format_progress(const Progress& progress, double bytes_per_second);

class ProgressLine {
public:
    enum class Shown { Line, Keep, Clear };
    using Sink = std::function<void(Shown, const std::string&)>;

    ProgressLine(std::FILE* out, ProgressStyle style, bool terminal);
    // Lines to `sink` instead, rewritten in place as on a terminal.
    ProgressLine(Sink sink, ProgressStyle style);
    // Called as often as the runner likes; prints only when the interval has passed or a file
    // has ended.
    void update(const Progress& progress, std::uint64_t now_ms);
    // The end of the transfer: modeless erases the line, modal prints the outcome.
    void finish(bool succeeded, const std::string& text);

private:
    double rate(const Progress& progress, std::uint64_t now_ms) const;
    void show(const std::string& text, bool keep);

    std::FILE* out_ = nullptr;
    Sink sink_;
    ProgressStyle style_;
    bool terminal_;
    std::uint64_t interval_ms_;
    std::uint64_t last_shown_ = 0;
    bool shown_once_ = false;
    unsigned file_number_ = 0;
    unsigned files_ended_ = 0;
    unsigned files_completed_ = 0;
    std::uint64_t file_started_ms_ = 0;
    std::uint64_t file_start_bytes_ = 0;
    std::size_t drawn_ = 0;  // width of the line now on the terminal
};

}  // namespace vexengine
