#include "bplus.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "crc.h"
#include "files.h"
#include "session_base.h"

namespace vexengine::bplus {

namespace {

constexpr std::uint8_t WACK = ';';
constexpr unsigned seq_count = 10;
constexpr unsigned panic_length = 4;  // DLEs in a row: the other side gives up at once
// Longest decoded body taken from the host: sequence, type and a largest block, with room.
constexpr std::size_t max_body = 2 + max_block + 16;

unsigned next_seq(unsigned seq) { return (seq + 1) % seq_count; }

void put_quoted(std::vector<std::uint8_t>& out, std::uint8_t c, const QuoteSet& quote) {
    if (c == ETX || c == ENQ || c == DLE || quote.has(c)) {
        out.push_back(DLE);
        out.push_back(static_cast<std::uint8_t>(c < 0x20 ? c + 0x40 : c - 0x20));
    } else {
        out.push_back(c);
    }
}

// The byte a quoted character stands for, or nothing when it cannot follow a DLE.
std::optional<std::uint8_t> unquote(std::uint8_t c) {
    if (c >= 0x40 && c < 0x60) return static_cast<std::uint8_t>(c - 0x40);
    if (c >= 0x60 && c < 0x80) return static_cast<std::uint8_t>(c + 0x20);
    return std::nullopt;
}

std::uint8_t checksum_update(unsigned sum, std::uint8_t byte) {
    sum <<= 1;
    if (sum > 0xFF) sum = (sum & 0xFF) + 1;
    sum += byte;
    if (sum > 0xFF) sum = (sum & 0xFF) + 1;
    return static_cast<std::uint8_t>(sum);
}

std::string failure_reason(std::uint8_t code) {
    switch (code) {
        case 'A':
            return "aborted";
        case 'C':
            return "out of space";
        case 'E':
            return "error";
        case 'I':
            return "file error";
        case 'M':
            return "file missing";
        case 'N':
            return "packet not understood";
        case 'S':
            return "sequence error";
        default:
            return "failure";
    }
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (auto b : bytes) sum = checksum_update(sum, b);
    return sum;
}

std::uint16_t crc(std::span<const std::uint8_t> bytes) { return crc16(bytes, 0xFFFF); }

QuoteSet QuoteSet::level(unsigned dq) {
    QuoteSet set;
    if (dq >= 3) {
        set.masks.fill(0xFF);
        return set;
    }
    for (std::uint8_t c : {ETX, ENQ, DLE, std::uint8_t{0x11}, std::uint8_t{0x13}, NAK}) set.add(c);
    if (dq == 0) set.add(0x00);
    if (dq == 2) {
        set.add(0x91);
        set.add(0x93);
    }
    return set;
}

void append_packet(std::vector<std::uint8_t>& out, unsigned seq, std::uint8_t type,
                   std::span<const std::uint8_t> data, Check check, const QuoteSet& quote) {
    const auto seq_char = static_cast<std::uint8_t>('0' + seq % seq_count);
    out.push_back(DLE);
    out.push_back('B');
    out.push_back(seq_char);
    out.push_back(type);
    std::uint8_t sum = checksum_update(checksum_update(0, seq_char), type);
    std::uint16_t value = crc16_update(crc16_update(0xFFFF, seq_char), type);
    for (auto b : data) put_quoted(out, b, quote);
    if (check == Check::Sum) {
        for (auto b : data) sum = checksum_update(sum, b);
        out.push_back(ETX);
        put_quoted(out, checksum_update(sum, ETX), quote);
    } else {
        value = crc16(data, value);
        out.push_back(ETX);
        value = crc16_update(value, ETX);
        put_quoted(out, static_cast<std::uint8_t>(value >> 8), quote);
        put_quoted(out, static_cast<std::uint8_t>(value & 0xFF), quote);
    }
}

Params parse_params(std::span<const std::uint8_t> data) {
    Params p;
    auto field = [&](std::size_t i) -> unsigned { return i < data.size() ? data[i] : 0; };
    p.ws = field(0);
    p.wr = field(1);
    p.bs = field(2);
    p.cm = field(3);
    p.dq = field(4);
    p.tl = field(5);
    p.quote_given = data.size() >= 14;
    if (p.quote_given)
        for (std::size_t i = 0; i < 8; ++i) p.quote.masks[i] = data[6 + i];
    else
        p.quote = QuoteSet::level(p.dq);
    p.dr = field(14);
    p.ur = field(15);
    p.fi = field(16);
    return p;
}

std::vector<std::uint8_t> format_params(const Params& p) {
    std::vector<std::uint8_t> out;
    for (unsigned v : {p.ws, p.wr, p.bs, p.cm, p.dq, p.tl})
        out.push_back(static_cast<std::uint8_t>(v));
    out.insert(out.end(), p.quote.masks.begin(), p.quote.masks.end());
    for (unsigned v : {p.dr, p.ur, p.fi}) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

namespace {

// One session serves one 'T' exchange: the host names one file and the direction.
class Terminal final : public SessionBase {
public:
    explicit Terminal(const SessionOptions& options)
        : SessionBase(options.timing),
          direction_(options.direction),
          uploads_(options.uploads),
          store_(options.downloads) {
        ours_.ws = ours_.wr = std::min(options.bplus_window, max_window);
        ours_.bs = std::clamp(options.bplus_block, 1u, 16u);
        ours_.cm = options.bplus_crc ? 1 : 0;
        ours_.dq = 1;
        ours_.quote = QuoteSet::level(1);
        ours_.quote_given = true;
        ours_.fi = 1;
        out_quote_ = QuoteSet::level(1);
        for (unsigned c = 0; c < 0x20; ++c) out_quote_.add(static_cast<std::uint8_t>(c));
    }

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (!begun_) begun_ = now;
        if (abort_pending() && !failing_) {
            if (!contact_made_) return failed(FailureKind::Aborted, "transfer cancelled", false);
            begin_failure('A', "cancelled", FailureKind::Aborted, "transfer cancelled");
        }
        for (std::uint8_t byte : input) {
            feed(byte);
            if (end_) return *end_;
        }
        if (!input.empty()) frame_heard_ = now_;
        if (auto end = check_time()) return *end;
        pump();
        if (end_) return *end_;
        return wait_until(next_deadline());
    }

    bool done_unless_answered() const override {
        return stage_ == Stage::Closing && outstanding_.size() == 1;
    }

private:
    enum class Stage { WaitEnq, Ready, Receiving, Sending, Closing };
    enum class Parse { Idle, Dle, Body, BodyDle, Check, CheckDle };

    struct Outgoing {
        unsigned seq;
        std::uint8_t type;
        std::uint64_t end_offset;  // of the file, once this packet is answered
        std::vector<std::uint8_t> wire;
    };

    // --- receiving bytes -------------------------------------------------------------------

    void feed(std::uint8_t c) {
        if (stage_ == Stage::WaitEnq) {  // terminal traffic until the host asks
            if (c == ENQ) on_enq();
            return;
        }
        if (c == DLE) {
            if (++dle_run_ >= panic_length)
                return end_with(FailureKind::CancelledByPeer, "the host broke off the transfer");
        } else {
            dle_run_ = 0;
        }
        switch (parse_) {
            case Parse::Idle:
                if (c == DLE)
                    parse_ = Parse::Dle;
                else if (c == ENQ)
                    on_enq();
                else if (c == NAK)
                    on_nak();
                break;
            case Parse::Dle:
                parse_ = Parse::Idle;
                if (c == 'B') {
                    parse_ = Parse::Body;
                    body_.clear();
                    check_.clear();
                } else if (c >= '0' && c <= '9') {
                    on_ack(static_cast<unsigned>(c - '0'));
                } else if (c == WACK) {
                    on_wack();
                } else if (c == DLE) {
                    parse_ = Parse::Dle;
                } else if (c == ENQ) {
                    on_enq();
                }
                break;
            case Parse::Body:
                if (c == DLE) {
                    parse_ = Parse::BodyDle;
                } else if (c == ETX) {
                    parse_ = Parse::Check;
                    if (body_.size() < 2) {
                        parse_ = Parse::Idle;
                        damaged();
                    }
                } else if (c == ENQ) {
                    parse_ = Parse::Idle;
                    on_enq();
                } else {
                    add_body(c);
                }
                break;
            case Parse::BodyDle:
                parse_ = Parse::Body;
                if (auto plain = unquote(c))
                    add_body(*plain);
                else {
                    parse_ = c == DLE ? Parse::Dle : Parse::Idle;
                    damaged();
                }
                break;
            case Parse::Check:
                if (c == DLE) {
                    parse_ = Parse::CheckDle;
                    break;
                }
                if (c == ENQ) {
                    parse_ = Parse::Idle;
                    on_enq();
                    break;
                }
                add_check(c);
                break;
            case Parse::CheckDle:
                parse_ = Parse::Check;
                if (auto plain = unquote(c))
                    add_check(*plain);
                else {
                    parse_ = c == DLE ? Parse::Dle : Parse::Idle;
                    damaged();
                }
                break;
        }
    }

    void add_body(std::uint8_t c) {
        if (body_.size() >= max_body) {
            parse_ = Parse::Idle;
            damaged();
            return;
        }
        body_.push_back(c);
    }

    // '+' packets always carry the standard checksum.
    Check check_of_body() const { return body_[1] == '+' ? Check::Sum : check_method_; }

    void add_check(std::uint8_t c) {
        check_.push_back(c);
        const Check method = check_of_body();
        if (check_.size() < (method == Check::Sum ? 1u : 2u)) return;
        parse_ = Parse::Idle;
        bool good;
        if (method == Check::Sum) {
            good = checksum_update(checksum(body_), ETX) == check_[0];
        } else {
            const std::uint16_t value = crc16_update(crc16(body_, 0xFFFF), ETX);
            good = value == ((check_[0] << 8) | check_[1]);
        }
        if (!good || body_[0] < '0' || body_[0] > '9') return damaged();
        on_packet(static_cast<unsigned>(body_[0] - '0'), body_[1], std::span(body_).subspan(2));
    }

    // --- what the host's control sequences and packets do -----------------------------------

    void on_enq() {
        contact();
        if (stage_ == Stage::WaitEnq || (stage_ == Stage::Ready && !packet_seen_)) {
            // A B+ terminal, the next sequence number counting from 0.
            stage_ = Stage::Ready;
            seq_ = 0;
            static constexpr std::uint8_t answer[] = {DLE, '+', '+', DLE, '0'};
            emit(answer);
            return;
        }
        ack(seq_);
    }

    void on_wack() {
        contact();
        if (!outstanding_.empty()) ack_deadline_ = now_ + timing_.answer_ms;
    }

    // A NAK while asking where the host stands is one for a packet already in flight.
    void on_nak() {
        contact();
        if (outstanding_.empty() || resync_) return;
        if (!count_error()) return;
        if (failing_) {
            emit(outstanding_.front().wire);
            ack_deadline_ = now_ + timing_.answer_ms;
            return;
        }
        resynchronise();
    }

    // Asks the host where it stands: it answers each ENQ with its last good sequence number,
    // and two equal answers in a row are its settled state.
    void resynchronise() {
        static constexpr std::uint8_t enquire[] = {ENQ, ENQ};
        emit(enquire);
        resync_ = true;
        resync_answer_.reset();
        ack_deadline_ = now_ + timing_.answer_ms;
    }

    void on_ack(unsigned seq) {
        contact();
        if (failing_) return end_with(pending_kind_, pending_text_);
        release(seq);
        if (end_) return;
        if (!resync_) return;
        if (resync_answer_ != seq) {
            resync_answer_ = seq;
            return;
        }
        resync_ = false;
        for (const auto& packet : outstanding_) emit(packet.wire);
        ack_deadline_ = now_ + timing_.answer_ms;
    }

    // The host's answer for `seq`: that packet and all before it arrived.
    void release(unsigned seq) {
        auto found = std::find_if(outstanding_.begin(), outstanding_.end(),
                                  [seq](const Outgoing& p) { return p.seq == seq; });
        if (found == outstanding_.end()) return;
        for (auto it = outstanding_.begin(); it != std::next(found); ++it) {
            if (it->type == 'N') progress_.bytes_done = it->end_offset;
            if (it->type == 'T') {
                ++progress_.files_completed;
                end_ = finished();
                return;
            }
        }
        outstanding_.erase(outstanding_.begin(), std::next(found));
        seq_ = seq;
        errors_ = 0;
        ack_deadline_ = now_ + timing_.answer_ms;
    }

    void on_packet(unsigned seq, std::uint8_t type, std::span<const std::uint8_t> data) {
        contact();
        packet_seen_ = true;
        if (type == 'F') {
            ack(seq);
            if (failing_) return end_with(pending_kind_, pending_text_);
            std::string text =
                "the host ended the transfer: " + failure_reason(data.empty() ? 0 : data[0]);
            if (data.size() > 1) text += " (" + printable(text_of(data.subspan(1))) + ")";
            return end_with(FailureKind::CancelledByPeer, text);
        }
        if (failing_) return;
        // The host's next packet answers ours as well.
        if (!outstanding_.empty() && seq == next_seq(outstanding_.back().seq)) {
            outstanding_.clear();
            resync_ = false;
            seq_ = (seq + seq_count - 1) % seq_count;
        }
        if (seq == seq_) {  // again: our answer was lost
            if (type == '+' && !outstanding_.empty())
                emit(outstanding_.front().wire);
            else if (outstanding_.empty())
                ack(seq);
            return;
        }
        if (seq != next_seq(seq_)) {
            if (!nak_sent_) {
                nak_sent_ = true;
                if (count_error()) emit(NAK);
            }
            return;
        }
        seq_ = seq;
        nak_sent_ = false;
        errors_ = 0;
        switch (type) {
            case '+':
                return on_params(data);
            case 'T':
                return on_transfer(data);
            case 'N':
                return on_data(data);
            default:
                return begin_failure('N', "unknown packet", FailureKind::ProtocolError,
                                     "the host sent a packet of unknown type");
        }
    }

    void on_params(std::span<const std::uint8_t> data) {
        if (stage_ != Stage::Ready || file_open()) {
            return begin_failure('E', "parameters out of turn", FailureKind::ProtocolError,
                                 "the host sent transport parameters in the middle of a file");
        }
        const Params host = parse_params(data);
        const auto block = [](unsigned bs) { return bs == 0 ? 4u : std::min(bs, 16u); };
        // Our '+' goes with the standard checksum and everything quotable quoted; what follows
        // uses the agreed values.
        send_packet('+', format_params(ours_), 0, Check::Sum, QuoteSet::level(3));
        window_ = 1 + std::min({ours_.ws, host.wr, max_window});
        block_ = 128u * std::min(block(ours_.bs), block(host.bs));
        check_method_ = std::min(ours_.cm, host.cm) == 1 ? Check::Crc : Check::Sum;
        out_quote_ = host.quote | ours_.quote;
    }

    void on_transfer(std::span<const std::uint8_t> data) {
        const std::uint8_t what = data.empty() ? 0 : data[0];
        switch (what) {
            case 'D':
            case 'U': {
                if (file_open() || stage_ == Stage::Closing)
                    return begin_failure('E', "one file at a time", FailureKind::ProtocolError,
                                         "the host named a second file");
                const bool download = what == 'D';
                const std::string name = data.size() > 2 ? text_of(data.subspan(2)) : "";
                if (download != (direction_ == Direction::Receive)) {
                    const std::string shown = printable(name);
                    return begin_failure(
                        'E', download ? "terminal is set to upload" : "terminal is set to download",
                        FailureKind::ProtocolError,
                        download ? "the host offered to send " + shown +
                                       ", but this transfer is an upload"
                                 : "the host asked for an upload as " + shown +
                                       ", but this transfer is a download");
                }
                return download ? start_download(name) : start_upload(name);
            }
            case 'I':
                ack(seq_);
                return on_file_information(data.subspan(1));
            case 'C':
                ack(seq_);
                return close_download();
            default:
                return begin_failure(
                    'N', "transfer request not understood", FailureKind::ProtocolError,
                    "the host sent a transfer request this terminal does not know");
        }
    }

    void start_download(const std::string& name) {
        ++progress_.file_number;
        progress_.file_name = printable(sanitize_peer_name(name).value_or(name));
        progress_.bytes_done = 0;
        progress_.file_size = declared_size_;
        if (!store_)
            return begin_failure('I', "no download directory", FailureKind::FileError,
                                 "no download directory");
        auto opened = store_->open({name, declared_size_, 0, false, false});
        if (auto* refusal = std::get_if<Refusal>(&opened)) {
            if (refusal->name_refused) ++progress_.files_skipped;
            return begin_failure(
                refusal->name_refused ? 'E' : 'I', "file refused",
                refusal->name_refused ? FailureKind::NameRefused : FailureKind::FileError,
                refusal->reason);
        }
        incoming_ = std::move(std::get<std::unique_ptr<IncomingFile>>(opened));
        stage_ = Stage::Receiving;
        ack(seq_);
        if (declared_size_) check_space();
    }

    // After the file type and the compression byte: the length in decimal, then more fields.
    void on_file_information(std::span<const std::uint8_t> fields) {
        if (fields.size() < 2) return;
        if (fields[1] != 0)
            return begin_failure('N', "compression not supported", FailureKind::ProtocolError,
                                 "the host offered a compressed file");
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (auto c : fields.subspan(2)) {
            if (c < '0' || c > '9') break;
            if (++digits > 18)
                return begin_failure('C', "file too large", FailureKind::FileError,
                                     "the host announced an impossible file size");
            size = size * 10 + (c - '0');
        }
        if (digits == 0) return;
        declared_size_ = size;
        if (file_open()) {
            progress_.file_size = size;
            check_space();
        }
    }

    void check_space() {
        if (!incoming_ || !declared_size_) return;
        if (written_ > *declared_size_)
            return begin_failure('E', "file longer than announced", FailureKind::ProtocolError,
                                 more_than_announced(*declared_size_));
        if (auto room = incoming_->space_left(); room && *room < *declared_size_ - written_)
            begin_failure('C', "no room for the file", FailureKind::FileError,
                          "not enough room for the " + std::to_string(*declared_size_) +
                              " bytes the host announced");
    }

    void on_data(std::span<const std::uint8_t> data) {
        if (stage_ != Stage::Receiving || !incoming_)
            return begin_failure('E', "data out of turn", FailureKind::ProtocolError,
                                 "the host sent data without naming a file");
        if (declared_size_ && written_ + data.size() > *declared_size_)
            return begin_failure('E', "file longer than announced", FailureKind::ProtocolError,
                                 more_than_announced(*declared_size_));
        if (!incoming_->write(data))
            return begin_failure('I', "write failed", FailureKind::FileError, incoming_->error());
        written_ += data.size();
        progress_.bytes_done = written_;
        ack(seq_);
    }

    void close_download() {
        if (!incoming_)
            return end_with(FailureKind::ProtocolError, "the host closed without sending a file");
        if (declared_size_ && written_ != *declared_size_)
            return end_with(FailureKind::ProtocolError, "the host closed the file after " +
                                                            std::to_string(written_) + " of the " +
                                                            std::to_string(*declared_size_) +
                                                            " bytes it announced");
        auto name = incoming_->commit();
        if (!name) return end_with(FailureKind::FileError, incoming_->error());
        incoming_.reset();
        progress_.file_name = *name;
        ++progress_.files_completed;
        end_ = finished();
    }

    void start_upload(const std::string& host_name) {
        auto path = uploads_ ? uploads_->next_file() : std::nullopt;
        if (!path)
            return begin_failure('M', "no file to upload", FailureKind::FileError,
                                 "the host asked for an upload as " + printable(host_name) +
                                     ", but no file was given");
        std::string error;
        outgoing_ = OutgoingFile::open(*path, &error);
        ++progress_.file_number;
        if (!outgoing_)
            return begin_failure('I', "cannot read the file", FailureKind::FileError, error);
        progress_.file_name = outgoing_->name();
        progress_.file_size = outgoing_->size();
        progress_.bytes_done = 0;
        offset_ = 0;
        stage_ = Stage::Sending;
    }

    // --- sending ---------------------------------------------------------------------------

    // Fills the window with the file's next packets, then the close.
    void pump() {
        if (stage_ != Stage::Sending || failing_ || resync_) return;
        while (outstanding_.size() < window_) {
            block_buffer_.resize(block_);
            const auto got = outgoing_->read_at(offset_, block_buffer_);
            if (!got)
                return begin_failure('I', "read failed", FailureKind::FileError,
                                     "reading " + outgoing_->name() + " failed");
            if (*got == 0) {
                static constexpr std::uint8_t close[] = {'C'};
                send_packet('T', close, offset_, check_method_, out_quote_);
                stage_ = Stage::Closing;
                return;
            }
            offset_ += *got;
            send_packet('N', std::span(block_buffer_).first(*got), offset_, check_method_,
                        out_quote_);
        }
    }

    void send_packet(std::uint8_t type, std::span<const std::uint8_t> data, std::uint64_t end,
                     Check check, const QuoteSet& quote) {
        const unsigned seq = next_seq(outstanding_.empty() ? seq_ : outstanding_.back().seq);
        Outgoing packet{seq, type, end, {}};
        append_packet(packet.wire, seq, type, data, check, quote);
        emit(packet.wire);
        if (outstanding_.empty()) ack_deadline_ = now_ + timing_.answer_ms;
        outstanding_.push_back(std::move(packet));
    }

    void ack(unsigned seq) {
        const std::uint8_t answer[] = {DLE, static_cast<std::uint8_t>('0' + seq)};
        emit(answer);
    }

    // Tells the host why with a failure packet and ends when it answers (or gives up on it).
    void begin_failure(std::uint8_t code, const std::string& wire_text, FailureKind kind,
                       std::string text) {
        if (failing_) return;
        failing_ = true;
        pending_kind_ = kind;
        pending_text_ = std::move(text);
        if (incoming_) incoming_->abandon();
        incoming_.reset();
        outstanding_.clear();
        resync_ = false;
        errors_ = 0;
        std::vector<std::uint8_t> data{code};
        data.insert(data.end(), wire_text.begin(), wire_text.end());
        send_packet('F', data, 0, check_method_, out_quote_);
    }

    // --- ends, errors and time ----------------------------------------------------------------

    void end_with(FailureKind kind, std::string text, bool panic = false) {
        if (incoming_) incoming_->abandon();
        incoming_.reset();
        if (panic) out_.insert(out_.end(), panic_length, DLE);
        end_ = failed(kind, std::move(text), false);
    }

    // False once the error limit is reached (the session has then ended).
    bool count_error() {
        if (++errors_ < timing_.retries) return true;
        end_with(failing_ ? pending_kind_ : FailureKind::RetriesExhausted,
                 failing_ ? pending_text_ : "too many errors in a row", true);
        return false;
    }

    void damaged() {
        if (nak_sent_) return;
        nak_sent_ = true;
        if (count_error()) emit(NAK);
    }

    void contact() {
        if (!contact_made_) note_contact();
        contact_made_ = true;
    }

    std::optional<Step> check_time() {
        if (stage_ == Stage::WaitEnq && !contact_made_) {
            if (now_ - *begun_ >= timing_.start_ms)
                end_with(FailureKind::Timeout, "the host did not start");
        } else if (line_dead()) {
            end_with(FailureKind::Timeout, "the host went silent", true);
        } else if (stalled()) {
            end_with(FailureKind::Timeout, stall_text(), true);
        } else if (!outstanding_.empty() && now_ >= ack_deadline_) {
            if (count_error()) {
                if (failing_) {
                    emit(outstanding_.front().wire);
                    ack_deadline_ = now_ + timing_.answer_ms;
                } else {
                    resynchronise();
                }
            }
        } else if (parse_ != Parse::Idle && now_ - frame_heard_ >= timing_.answer_ms) {
            parse_ = Parse::Idle;  // the rest of a packet never came: the host asks again
        }
        if (end_) return end_;
        return std::nullopt;
    }

    std::uint64_t next_deadline() const {
        if (!contact_made_) return *begun_ + timing_.start_ms;
        std::uint64_t next = last_heard_ + timing_.dead_line_ms;
        if (!outstanding_.empty()) next = std::min(next, ack_deadline_);
        if (parse_ != Parse::Idle) next = std::min(next, frame_heard_ + timing_.answer_ms);
        return std::max(next, now_ + 1);
    }

    bool file_open() const { return incoming_ != nullptr || outgoing_.has_value(); }

    Direction direction_;
    std::optional<std::uint64_t> begun_;
    UploadQueue* uploads_;
    ReceiveStore* store_;
    Params ours_;
    Stage stage_ = Stage::WaitEnq;
    Parse parse_ = Parse::Idle;
    std::vector<std::uint8_t> body_, check_;
    unsigned dle_run_ = 0;
    unsigned seq_ = 0;  // the last packet either side has had answered
    std::deque<Outgoing> outstanding_;
    std::size_t window_ = 1;
    std::size_t block_ = 512;
    Check check_method_ = Check::Sum;
    QuoteSet out_quote_;
    std::uint64_t ack_deadline_ = 0;
    std::uint64_t frame_heard_ = 0;
    unsigned errors_ = 0;
    bool resync_ = false;
    std::optional<unsigned> resync_answer_;
    bool nak_sent_ = false;
    bool packet_seen_ = false;
    bool contact_made_ = false;
    bool failing_ = false;
    FailureKind pending_kind_ = FailureKind::None;
    std::string pending_text_;
    std::unique_ptr<IncomingFile> incoming_;
    std::optional<std::uint64_t> declared_size_;
    std::uint64_t written_ = 0;
    std::optional<OutgoingFile> outgoing_;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> block_buffer_;
    std::optional<Step> end_;
};

}  // namespace

std::unique_ptr<Session> make_terminal(const SessionOptions& options) {
    return std::make_unique<Terminal>(options);
}

}  // namespace vexengine::bplus
