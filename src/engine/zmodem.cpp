#include "zmodem.h"

#include <algorithm>
#include <charconv>

#include "files.h"
#include "session_base.h"
#include "xymodem.h"
#include "zmodem_frames.h"

namespace vexengine {

using namespace zmodem;
using Event = FrameDecoder::Event;

namespace {

constexpr std::size_t subpacket_size = 1024;
// A few subpackets per step: the line is fed while the next ones are built, so the receiver
// never waits for a large batch to be encoded (64 KiB steps ran 15-20% slower on a pty).
constexpr std::size_t step_output_limit = 4 * 1024;
constexpr std::uint64_t largest_file = 0xFFFFFFFFu;  // positions are 32 bits on the wire

std::string octal(std::uint64_t value) {
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, value, 8).ptr);
}

class ZSender final : public SessionBase {
public:
    explicit ZSender(const SessionOptions& options)
        : SessionBase(options.timing), uploads_(options.uploads), resume_(options.zmodem_resume) {}

    bool skips_files() const override { return true; }

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return failed(FailureKind::Aborted, "transfer aborted");
        if (skip_requested_) {
            skip_requested_ = false;
            skip_file();
        }
        if (stage_ == Stage::Begin) {
            begun_ms_ = now_;
            const std::uint8_t start[] = {'r', 'z', '\r'};
            emit(start);
            send_hex(Header::at(ZRQINIT, 0));
            enter(Stage::AwaitInit);
        }
        for (std::size_t pos = 0; pos < input.size();) {
            const Event event = decoder_.feed(input, pos);
            if (event == Event::Cancel)
                return failed(FailureKind::CancelledByPeer, "cancelled by the receiver", false);
            if (event == Event::Header) {
                if (auto end = on_header(decoder_.header())) return *end;
            }
        }
        if (stage_ == Stage::Streaming) return stream();
        if (now_ >= deadline_) {
            if (auto end = on_timeout()) return *end;
            if (stage_ == Stage::Streaming) return stream();
        }
        if (stalled()) return failed(FailureKind::Timeout, stall_text());
        if (line_dead()) return failed(FailureKind::Timeout, "the receiver went silent");
        return wait_until(deadline_);
    }

private:
    enum class Stage {
        Begin,
        AwaitInit,
        AwaitFilePos,
        Streaming,
        AwaitWindowAck,
        AwaitEofAck,
        AwaitSkipAck,
        AwaitFin
    };

    // Stops the current file before its end and tells the receiver with ZSKIP (the data frame
    // ended first, so the header is read as one), which rz takes as "the sender skipped" and our
    // receiver as a file cut short; its ZRINIT asks for the next. A file whose every byte went
    // out already ends as it is.
    void skip_file() {
        if (!file_ || !(stage_ == Stage::AwaitFilePos || stage_ == Stage::Streaming ||
                        stage_ == Stage::AwaitWindowAck))
            return;
        if (stage_ == Stage::Streaming && data_frame_open_)
            append_subpacket(out_, {}, ZCRCE, crc32_, escaper_);
        data_frame_open_ = false;
        ++progress_.files_skipped;
        file_.reset();
        send_hex(Header::at(ZSKIP, 0));
        tries_ = 0;
        enter(Stage::AwaitSkipAck);
    }

    void enter(Stage stage) {
        stage_ = stage;
        deadline_ = now_ + timing_.answer_ms;
    }

    void send_hex(const Header& header) {
        last_header_.clear();
        append_hex_header(last_header_, header);
        emit(last_header_);
    }

    std::optional<Step> on_header(const Header& header) {
        switch (header.type) {
            case ZRINIT:
                if (stage_ == Stage::AwaitInit) {
                    note_contact();
                    crc32_ = header.f0() & CANFC32;
                    escaper_ = Escaper(header.f0() & ESCCTL);
                    window_ = header.bytes[0] | header.bytes[1] << 8;
                    return next_file();
                }
                if (stage_ == Stage::AwaitEofAck) {
                    ++progress_.files_completed;
                    return next_file();
                }
                if (stage_ == Stage::AwaitSkipAck) return next_file();
                return std::nullopt;
            case ZRPOS:
                if (stage_ == Stage::AwaitFilePos || stage_ == Stage::Streaming ||
                    stage_ == Stage::AwaitWindowAck || stage_ == Stage::AwaitEofAck)
                    return reposition(header.position());
                return std::nullopt;
            case ZSKIP:
                if (stage_ == Stage::AwaitFilePos || stage_ == Stage::Streaming ||
                    stage_ == Stage::AwaitWindowAck || stage_ == Stage::AwaitEofAck) {
                    ++progress_.files_skipped;
                    return next_file();
                }
                return std::nullopt;
            case ZACK:
                // The window's ZCRCW ended its frame: the next data opens one of its own.
                if (stage_ == Stage::AwaitWindowAck && header.position() == offset_) {
                    if (offset_ > confirmed_) {
                        confirmed_ = offset_;
                        stalls_ = 0;
                    }
                    tries_ = 0;
                    return resume_at(static_cast<std::uint32_t>(offset_));
                }
                return std::nullopt;
            case ZNAK:
                if (stage_ == Stage::AwaitInit || stage_ == Stage::AwaitFilePos ||
                    stage_ == Stage::AwaitEofAck || stage_ == Stage::AwaitSkipAck ||
                    stage_ == Stage::AwaitFin)
                    return resend();
                return std::nullopt;
            case ZFIN:
                if (stage_ == Stage::AwaitFin) {
                    const std::uint8_t over[] = {'O', 'O'};
                    emit(over);
                    return finished();
                }
                return std::nullopt;
            case ZABORT:
            case ZFERR:
            case ZCAN:
                return failed(FailureKind::CancelledByPeer, "the receiver aborted");
            default:
                return std::nullopt;
        }
    }

    std::optional<Step> next_file() {
        file_.reset();
        auto path = uploads_ ? uploads_->next_file() : std::nullopt;
        if (!path) {
            send_hex(Header::at(ZFIN, 0));
            enter(Stage::AwaitFin);
            tries_ = 0;
            return std::nullopt;
        }
        std::string error;
        file_ = OutgoingFile::open(*path, &error);
        if (!file_) return failed(FailureKind::FileError, error);
        if (file_->size() > largest_file)
            return failed(FailureKind::FileError, file_->name() + " is too large for ZModem");
        ++progress_.file_number;
        progress_.file_name = file_->name();
        progress_.file_size = file_->size();
        progress_.bytes_done = 0;
        offset_ = 0;
        tries_ = 0;
        stalls_ = 0;
        have_rpos_ = false;
        confirmed_ = 0;
        chunk_.clear();

        std::string info = file_->name();
        info.push_back('\0');
        info += std::to_string(file_->size()) + " " +
                octal(static_cast<std::uint64_t>(std::max<std::int64_t>(file_->mtime(), 0))) +
                " 100644 0";
        info.push_back('\0');
        last_header_.clear();
        append_binary_header(last_header_, Header::with_flags(ZFILE, resume_ ? ZCRESUM : ZCBIN),
                             crc32_, escaper_);
        append_subpacket(last_header_,
                         std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                         ZCRCW, crc32_, escaper_);
        emit(last_header_);
        enter(Stage::AwaitFilePos);
        return std::nullopt;
    }

    // The receiver's ZRPOS: continue from there. A request confirms the bytes before it; one
    // that confirms nothing new counts against the retries however it moves (a receiver that
    // seesaws between two places gets no further than one that repeats one), and a place past
    // the end is a receiver that will not get anywhere.
    std::optional<Step> reposition(std::uint32_t position) {
        if (position > file_->size())
            return failed(FailureKind::ProtocolError,
                          "the receiver asked for a position past the end");
        if (have_rpos_ && position <= confirmed_) {
            if (++stalls_ > timing_.retries)
                return failed(FailureKind::RetriesExhausted,
                              "the receiver keeps asking for the same data");
        } else {
            stalls_ = 0;
            confirmed_ = position;
        }
        have_rpos_ = true;
        return resume_at(position);
    }

    std::optional<Step> resume_at(std::uint32_t position) {
        offset_ = position;
        acked_ = position;
        window_end_ = position + window_;
        progress_.bytes_done = position;
        append_binary_header(out_, Header::at(ZDATA, position), crc32_, escaper_);
        data_frame_open_ = true;
        stage_ = Stage::Streaming;
        return std::nullopt;
    }

    Step stream() {
        std::uint8_t data[subpacket_size];
        while (out_.size() < step_output_limit) {
            // A receiver that announced a buffer gets no more than it holds before its ZACK.
            std::uint64_t remaining = file_->size() - offset_;
            if (window_ > 0) remaining = std::min(remaining, window_end_ - offset_);
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(subpacket_size, remaining));
            if (!read(offset_, std::span(data, length)))
                return failed(FailureKind::FileError, "cannot read " + file_->name());
            const bool last = offset_ + length == file_->size();
            const bool window_full = window_ > 0 && offset_ + length == window_end_;
            append_subpacket(out_, std::span(data, length),
                             last          ? ZCRCE
                             : window_full ? ZCRCW
                                           : ZCRCG,
                             crc32_, escaper_);
            offset_ += length;
            progress_.bytes_done = offset_;
            if (last || window_full) data_frame_open_ = false;
            if (last) {
                last_header_.clear();
                append_binary_header(last_header_,
                                     Header::at(ZEOF, static_cast<std::uint32_t>(offset_)), crc32_,
                                     escaper_);
                emit(last_header_);
                tries_ = 0;
                enter(Stage::AwaitEofAck);
                return wait_until(deadline_);
            }
            if (window_full) {
                enter(Stage::AwaitWindowAck);
                return wait_until(deadline_);
            }
        }
        return running();
    }

    bool read(std::uint64_t offset, std::span<std::uint8_t> data) {
        if (offset < chunk_offset_ || offset + data.size() > chunk_offset_ + chunk_.size()) {
            chunk_.resize(256 * 1024);
            auto got = file_->read_at(offset, chunk_);
            if (!got) return false;
            chunk_.resize(*got);
            chunk_offset_ = offset;
            if (*got < data.size()) return false;
        }
        std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(offset - chunk_offset_),
                    data.size(), data.begin());
        return true;
    }

    std::optional<Step> resend() {
        if (++tries_ > timing_.retries)
            return failed(FailureKind::RetriesExhausted, "too many retries");
        emit(last_header_);
        deadline_ = now_ + timing_.answer_ms;
        return std::nullopt;
    }

    std::optional<Step> on_timeout() {
        switch (stage_) {
            case Stage::AwaitInit:
                if (now_ - begun_ms_ >= timing_.start_ms)
                    return failed(FailureKind::Timeout, "the receiver did not start");
                emit(last_header_);
                deadline_ = now_ + timing_.answer_ms;
                return std::nullopt;
            case Stage::AwaitWindowAck:
                if (++tries_ > timing_.retries)
                    return failed(FailureKind::RetriesExhausted, "too many retries");
                return resume_at(static_cast<std::uint32_t>(acked_));
            case Stage::AwaitFin:
                // Every file was confirmed already; only the goodbye went unanswered.
                if (tries_ >= 2) return finished();
                return resend();
            default:
                return resend();
        }
    }

    UploadQueue* uploads_;
    bool resume_;
    Stage stage_ = Stage::Begin;
    FrameDecoder decoder_;
    Escaper escaper_;
    bool crc32_ = false;
    std::uint32_t window_ = 0;
    std::uint64_t window_end_ = 0;
    std::optional<OutgoingFile> file_;
    std::vector<std::uint8_t> chunk_;
    std::uint64_t chunk_offset_ = 0;
    std::vector<std::uint8_t> last_header_;
    std::uint64_t offset_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t confirmed_ = 0;  // of the current file: the receiver has every byte before it
    bool have_rpos_ = false;
    unsigned stalls_ = 0;
    unsigned tries_ = 0;
    std::uint64_t begun_ms_ = 0;
    std::uint64_t deadline_ = 0;
    bool data_frame_open_ = false;  // a ZDATA frame is under way: a header must wait for its end
};

class ZReceiver final : public SessionBase {
public:
    explicit ZReceiver(const SessionOptions& options)
        : SessionBase(options.timing), store_(options.downloads) {}

    bool skips_files() const override { return true; }

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return abandon_with(FailureKind::Aborted, "transfer aborted");
        if (skip_requested_) {
            // The rest of the file's data is passed over until the sender offers the next.
            skip_requested_ = false;
            if (file_ && (stage_ == Stage::InFile || stage_ == Stage::Recovering)) {
                file_->abandon();
                file_.reset();
                decoder_.hunt_header();
                skip();
            }
        }
        if (stage_ == Stage::Begin) {
            begun_ms_ = now_;
            send_init();
        }
        if (stage_ == Stage::AwaitOver) {
            for (std::uint8_t byte : input)
                if (byte == 'O' && ++overs_ == 2) return finished();
            return now_ >= deadline_ ? finished() : wait_until(deadline_);
        }
        for (std::size_t pos = 0; pos < input.size();) {
            const Event event = decoder_.feed(input, pos);
            std::optional<Step> end;
            switch (event) {
                case Event::None:
                    break;
                case Event::Cancel:
                    return abandon_with(FailureKind::CancelledByPeer, "cancelled by the sender",
                                        false);
                case Event::Header:
                    end = on_header(decoder_.header());
                    break;
                case Event::Subpacket:
                    end = on_subpacket();
                    break;
                case Event::BadHeader:
                case Event::BadSubpacket:
                    end = on_damage();
                    break;
            }
            if (end) return *end;
            if (stage_ == Stage::AwaitOver) return wait_until(deadline_);
        }
        if (now_ >= deadline_ && input.empty()) {
            if (auto end = on_timeout()) return *end;
        }
        if (stalled()) return abandon_with(FailureKind::Timeout, stall_text());
        if (line_dead()) return abandon_with(FailureKind::Timeout, "the sender went silent");
        return wait_until(deadline_);
    }

private:
    enum class Stage { Begin, AwaitFile, AwaitFileInfo, AwaitSinit, InFile, Recovering, AwaitOver };

    void enter(Stage stage) {
        stage_ = stage;
        deadline_ = now_ + timing_.answer_ms;
    }
    void send(const Header& header) { append_hex_header(out_, header); }
    void send_init() {
        send(Header::with_flags(ZRINIT, CANFDX | CANOVIO | CANFC32));
        enter(Stage::AwaitFile);
        init_sent_ms_ = now_;
    }

    bool done_unless_answered() const override { return stage_ == Stage::AwaitOver && !ended(); }

    // The sender's "OO" is a courtesy it may lose itself: lrzsz flushes its line right after
    // writing it, and a pty reader that was a moment late never sees it. The file is safe by
    // now, so the wait is sized by how long the sender took to answer our last ZRINIT with this
    // ZFIN (a header each way at the line's speed), not a whole byte gap.
    std::uint32_t over_wait_ms() const {
        const std::uint64_t exchange = now_ - init_sent_ms_;
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(timing_.byte_gap_ms, 2 * exchange + OVER_MARGIN_MS));
    }

    std::optional<Step> on_header(const Header& header) {
        note_contact();
        switch (header.type) {
            case ZRQINIT:
                if (stage_ == Stage::AwaitFile) send_init();
                return std::nullopt;
            case ZSINIT:
                enter(Stage::AwaitSinit);
                return std::nullopt;
            case ZFILE:
                resume_requested_ = header.f0() == ZCRESUM;
                enter(Stage::AwaitFileInfo);
                return std::nullopt;
            case ZDATA:
                if (!file_) {
                    decoder_.hunt_header();
                    return std::nullopt;
                }
                if (header.position() == position_) {
                    enter(Stage::InFile);
                    return std::nullopt;
                }
                decoder_.hunt_header();
                if (stage_ != Stage::Recovering) return ask_again();
                return std::nullopt;
            case ZEOF:
                if (!file_) {
                    if (stage_ == Stage::AwaitFile) send_init();  // our ZRINIT was lost
                    return std::nullopt;
                }
                if (header.position() == position_) return end_of_file();
                // While we wait for our ZRPOS to be answered, a ZEOF was sent before the sender saw
                // it.
                if (stage_ == Stage::Recovering) return std::nullopt;
                return ask_again();
            case ZFIN:
                if (file_)
                    return abandon_with(FailureKind::ProtocolError,
                                        "the sender ended in the middle of a file");
                send(Header::at(ZFIN, 0));
                stage_ = Stage::AwaitOver;
                deadline_ = now_ + over_wait_ms();
                return std::nullopt;
            case ZSKIP:
                // The sender stopped the file before its end: it stays partial, never complete.
                if (!file_) return std::nullopt;
                file_->abandon();
                file_.reset();
                ++progress_.files_skipped;
                send_init();
                return std::nullopt;
            case ZFREECNT:
                send(Header::at(ZACK, 0));
                return std::nullopt;
            case ZCHALLENGE:
                send({ZACK, header.bytes});
                return std::nullopt;
            case ZCOMMAND:
                return abandon_with(FailureKind::ProtocolError,
                                    "the sender asked to run a command; refused");
            case ZABORT:
            case ZCAN:
                return abandon_with(FailureKind::CancelledByPeer, "the sender aborted");
            default:
                return std::nullopt;
        }
    }

    std::optional<Step> on_subpacket() {
        const auto data = decoder_.data();
        switch (stage_) {
            case Stage::AwaitSinit:
                send(Header::at(ZACK, 0));
                enter(Stage::AwaitFile);
                return std::nullopt;
            case Stage::AwaitFileInfo:
                return open_file(data);
            case Stage::InFile: {
                if (announced_ && position_ + data.size() > *announced_)
                    return abandon_with(FailureKind::ProtocolError,
                                        more_than_announced(*announced_));
                if (!file_->write(data))
                    return abandon_with(FailureKind::FileError, file_->error());
                position_ += data.size();
                progress_.bytes_done = position_;
                errors_ = 0;
                deadline_ = now_ + timing_.answer_ms;
                const FrameEnd end = decoder_.frame_end();
                if (end == ZCRCQ || end == ZCRCW)
                    send(Header::at(ZACK, static_cast<std::uint32_t>(position_)));
                return std::nullopt;
            }
            default:
                return std::nullopt;
        }
    }

    std::optional<Step> on_damage() {
        switch (stage_) {
            case Stage::InFile:
                return ask_again();
            case Stage::AwaitFile:
            case Stage::AwaitFileInfo:
            case Stage::AwaitSinit:
                send(Header::at(ZNAK, 0));
                enter(Stage::AwaitFile);
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    std::optional<Step> open_file(std::span<const std::uint8_t> data) {
        if (file_) {  // the sender missed our ZRPOS and offers the same file again
            send(Header::at(ZRPOS, static_cast<std::uint32_t>(position_)));
            enter(Stage::InFile);
            return std::nullopt;
        }
        const BatchHeader info = parse_batch_header(data);
        if (!store_) return abandon_with(FailureKind::FileError, "no download directory");
        if (info.size && *info.size > largest_file) return skip();
        auto opened = store_->open({info.name, info.size, info.mtime, true, resume_requested_});
        if (auto* refusal = std::get_if<Refusal>(&opened)) {
            if (refusal->name_refused) return skip();
            return abandon_with(FailureKind::FileError, refusal->reason);
        }
        file_ = std::move(std::get<std::unique_ptr<IncomingFile>>(opened));
        position_ = file_->resume_offset();
        announced_ = info.size;
        ++progress_.file_number;
        progress_.file_name = sanitize_peer_name(info.name).value_or(info.name);
        progress_.file_size = info.size;
        progress_.bytes_done = position_;
        errors_ = 0;
        send(Header::at(ZRPOS, static_cast<std::uint32_t>(position_)));
        enter(Stage::InFile);
        return std::nullopt;
    }

    std::optional<Step> skip() {
        ++progress_.files_skipped;
        send(Header::at(ZSKIP, 0));
        enter(Stage::AwaitFile);
        return std::nullopt;
    }

    std::optional<Step> ask_again() {
        if (++errors_ > timing_.retries)
            return abandon_with(FailureKind::RetriesExhausted, "too many errors");
        decoder_.hunt_header();
        send(Header::at(ZRPOS, static_cast<std::uint32_t>(position_)));
        enter(Stage::Recovering);
        return std::nullopt;
    }

    std::optional<Step> end_of_file() {
        auto name = file_->commit();
        if (!name) return abandon_with(FailureKind::FileError, file_->error());
        file_.reset();
        progress_.file_name = *name;
        ++progress_.files_completed;
        tries_ = 0;
        send_init();
        return std::nullopt;
    }

    std::optional<Step> on_timeout() {
        switch (stage_) {
            case Stage::AwaitFile:
                if (++tries_ > timing_.retries || now_ - begun_ms_ >= timing_.start_ms)
                    return abandon_with(FailureKind::Timeout, "the sender did not start");
                send_init();
                return std::nullopt;
            case Stage::InFile:
            case Stage::Recovering:
                return ask_again();
            default:
                send(Header::at(ZNAK, 0));
                enter(Stage::AwaitFile);
                return std::nullopt;
        }
    }

    Step abandon_with(FailureKind kind, std::string text, bool cancel_peer = true) {
        if (file_) file_->abandon();
        file_.reset();
        return failed(kind, std::move(text), cancel_peer);
    }

    ReceiveStore* store_;
    Stage stage_ = Stage::Begin;
    FrameDecoder decoder_;
    std::unique_ptr<IncomingFile> file_;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> announced_;
    bool resume_requested_ = false;
    unsigned errors_ = 0;
    unsigned tries_ = 0;
    unsigned overs_ = 0;
    std::uint64_t begun_ms_ = 0;
    std::uint64_t deadline_ = 0;
    std::uint64_t init_sent_ms_ = 0;
    static constexpr std::uint64_t OVER_MARGIN_MS = 20;
};

}  // namespace

std::unique_ptr<Session> make_zmodem_sender(const SessionOptions& options) {
    return std::make_unique<ZSender>(options);
}
std::unique_ptr<Session> make_zmodem_receiver(const SessionOptions& options) {
    return std::make_unique<ZReceiver>(options);
}

}  // namespace vexengine
