#include "progress_line.h"

#include <cinttypes>
#include <utility>

#include "files.h"

namespace vexengine {

std::string format_progress(const Progress& progress, double bytes_per_second) {
    char text[96];
    std::string line =
        progress.file_name.empty() ? std::string("(waiting)") : printable(progress.file_name);
    line += ": ";
    if (progress.file_size) {
        const double share = *progress.file_size
                                 ? 100.0 * static_cast<double>(progress.bytes_done) /
                                       static_cast<double>(*progress.file_size)
                                 : 100.0;
        std::snprintf(text, sizeof text, "%" PRIu64 "/%" PRIu64 " bytes (%.0f%%)",
                      progress.bytes_done, *progress.file_size, share);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", progress.bytes_done);
    }
    line += text;
    std::snprintf(text, sizeof text, ", %.1f MB/s", bytes_per_second / 1e6);
    line += text;
    return line;
}

ProgressLine::ProgressLine(std::FILE* out, ProgressStyle style, bool terminal)
    : out_(out), style_(style), terminal_(terminal), interval_ms_(terminal ? 250 : 1000) {}

ProgressLine::ProgressLine(Sink sink, ProgressStyle style)
    : sink_(std::move(sink)), style_(style), terminal_(true), interval_ms_(250) {}

double ProgressLine::rate(const Progress& progress, std::uint64_t now_ms) const {
    const std::uint64_t elapsed = now_ms - file_started_ms_;
    if (elapsed == 0 || progress.bytes_done < file_start_bytes_) return 0;
    return static_cast<double>(progress.bytes_done - file_start_bytes_) * 1000.0 /
           static_cast<double>(elapsed);
}

void ProgressLine::show(const std::string& text, bool keep) {
    if (sink_) {
        sink_(keep ? Shown::Keep : Shown::Line, text);
        drawn_ = keep ? 0 : text.size();
        return;
    }
    if (terminal_) {
        // Over the old line, blanking what the new one does not cover.
        const std::size_t pad = drawn_ > text.size() ? drawn_ - text.size() : 0;
        std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
        if (pad) std::fprintf(out_, "\r%s", text.c_str());
        drawn_ = text.size();
        if (keep) {
            std::fputc('\n', out_);
            drawn_ = 0;
        }
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

void ProgressLine::update(const Progress& progress, std::uint64_t now_ms) {
    if (progress.file_number != file_number_) {
        file_number_ = progress.file_number;
        file_started_ms_ = now_ms;
        file_start_bytes_ = progress.bytes_done;  // a resumed file counts from where it resumed
    }
    if (progress.files_completed + progress.files_skipped != files_ended_) {
        const bool completed = progress.files_completed != files_completed_;
        files_completed_ = progress.files_completed;
        files_ended_ = progress.files_completed + progress.files_skipped;
        if (style_ == ProgressStyle::Modal) {
            show(format_progress(progress, rate(progress, now_ms)) +
                     (completed ? ", done" : ", skipped"),
                 true);
            last_shown_ = now_ms;
            shown_once_ = true;
            return;
        }
    }
    if (progress.file_number == 0) return;
    if (shown_once_ && now_ms - last_shown_ < interval_ms_) return;
    shown_once_ = true;
    last_shown_ = now_ms;
    show(format_progress(progress, rate(progress, now_ms)), false);
}

void ProgressLine::finish(bool succeeded, const std::string& text) {
    if (style_ == ProgressStyle::Modal) {
        show(succeeded ? std::string("transfer successful") : "transfer unsuccessful: " + text,
             true);
        return;
    }
    if (sink_) {
        sink_(Shown::Clear, {});
        drawn_ = 0;
        return;
    }
    if (terminal_ && drawn_ > 0) {
        std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_), "");
        std::fflush(out_);
        drawn_ = 0;
    }
}

}  // namespace vexengine
