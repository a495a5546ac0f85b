#include "xymodem.h"

#include <algorithm>
#include <charconv>

#include "crc.h"
#include "files.h"
#include "session_base.h"

namespace vexengine {

namespace {

struct Variant {
    bool batch = false;        // YModem: block 0 names each file
    bool one_k = false;        // 1024-byte blocks when the check is CRC-16
    std::uint8_t start = NAK;  // the receiver's start character: NAK, 'C' or 'G'
};

Variant variant_of(Protocol protocol) {
    switch (protocol) {
        case Protocol::XModemChecksum:
            return {false, false, NAK};
        case Protocol::XModemCrc:
            return {false, false, 'C'};
        case Protocol::XModem1K:
            return {false, true, 'C'};
        case Protocol::YModem:
            return {true, true, 'C'};
        case Protocol::YModemG:
            return {true, true, 'G'};
        default:
            return {};
    }
}

std::string octal(std::uint64_t value) {
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value, 8).ptr;
    return std::string(text, end);
}

template <typename T>
std::optional<T> parse_number(std::string_view field, int base) {
    T value{};
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (error != std::errc{} || end != field.data() + field.size() || field.empty())
        return std::nullopt;
    return value;
}

}  // namespace

namespace {

// encode_block into `block`, whose storage is kept from one block to the next.
void encode_block_into(std::vector<std::uint8_t>& block, std::uint8_t number,
                       std::span<const std::uint8_t> data, std::size_t block_size, BlockCheck check,
                       std::uint8_t pad = 0x1A) {
    block.clear();
    block.reserve(block_size + 5);
    block.push_back(block_size == 1024 ? STX : SOH);
    block.push_back(number);
    block.push_back(static_cast<std::uint8_t>(~number));
    const std::size_t used = std::min(data.size(), block_size);
    block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used));
    block.resize(3 + block_size, pad);
    const std::span<const std::uint8_t> payload(block.data() + 3, block_size);
    if (check == BlockCheck::Checksum) {
        block.push_back(checksum8(payload));
    } else {
        const std::uint16_t crc = crc16(payload);
        block.push_back(static_cast<std::uint8_t>(crc >> 8));
        block.push_back(static_cast<std::uint8_t>(crc));
    }
}

}  // namespace

std::vector<std::uint8_t> encode_block(std::uint8_t number, std::span<const std::uint8_t> data,
                                       std::size_t block_size, BlockCheck check, std::uint8_t pad) {
    std::vector<std::uint8_t> block;
    encode_block_into(block, number, data, block_size, check, pad);
    return block;
}

std::vector<std::uint8_t> encode_batch_header(const BatchHeader& header) {
    std::string text = header.name;
    text.push_back('\0');
    text += std::to_string(header.size.value_or(0)) + " " +
            octal(static_cast<std::uint64_t>(std::max<std::int64_t>(header.mtime, 0))) + " " +
            octal(header.mode);
    const std::size_t size = text.size() < 128 ? 128 : 1024;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              std::min(text.size(), size));
    return encode_block(0, bytes, size, BlockCheck::Crc16, 0);
}

std::vector<std::uint8_t> encode_batch_end() {
    return encode_block(0, {}, 128, BlockCheck::Crc16, 0);
}

BatchHeader parse_batch_header(std::span<const std::uint8_t> data) {
    BatchHeader header;
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto name_end = text.find('\0');
    header.name = std::string(text.substr(0, name_end));
    if (name_end == std::string_view::npos) return header;
    text.remove_prefix(name_end + 1);
    text = text.substr(0, text.find('\0'));
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto cut = text.find(' ');
        if (cut != 0) fields.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    if (fields.size() > 0) header.size = parse_number<std::uint64_t>(fields[0], 10);
    if (fields.size() > 1) header.mtime = parse_number<std::int64_t>(fields[1], 8).value_or(0);
    if (fields.size() > 2) header.mode = parse_number<unsigned>(fields[2], 8).value_or(0);
    if (fields.size() > 4) header.files_left = parse_number<unsigned>(fields[4], 10);
    return header;
}

namespace {

// How long the batch's closing block is waited for, either way: no file hangs on it.
std::uint32_t closing_wait_ms(const Timing& timing) {
    return std::min<std::uint32_t>(timing.answer_ms, 3'000);
}

class XSender final : public SessionBase {
public:
    XSender(const SessionOptions& options)
        : SessionBase(options.timing),
          variant_(variant_of(options.protocol)),
          uploads_(options.uploads) {}

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return failed(FailureKind::Aborted, "transfer aborted");
        if (stage_ == Stage::Begin) {
            if (!variant_.batch && !open_next()) return failed(FailureKind::FileError, file_error_);
            enter(Stage::AwaitStart, timing_.start_ms);
        }
        for (std::uint8_t byte : input) {
            if (byte == CAN) {
                if (++cans_ >= 2)
                    return failed(FailureKind::CancelledByPeer, "cancelled by the receiver", false);
                continue;
            }
            cans_ = 0;
            const std::size_t before = out_.size();
            if (auto end = on_byte(byte)) return *end;
            // Whatever else arrived in this read was sent before our answer, so it is stale.
            if (out_.size() != before) break;
        }
        if (stage_ == Stage::Streaming) return stream();
        if (probe_armed_ && now_ >= probe_at_) probe();
        if (now_ >= deadline_) {
            if (auto end = on_timeout()) return *end;
        }
        if (stalled()) return failed(FailureKind::Timeout, stall_text());
        if (line_dead()) return failed(FailureKind::Timeout, "the receiver went silent");
        return wait_until(probe_armed_ ? std::min(deadline_, probe_at_) : deadline_);
    }

    // lrzsz's rb flushes its line as it exits, and with it often its answer to the closing block.
    bool done_unless_answered() const override { return stage_ == Stage::AwaitEndAck; }

    // The next block is built while the answer to the one just sent is on its way.
    void prepare_next() override {
        if (build_ahead_ && !ended()) build_ahead();
    }

private:
    enum class Stage {
        Begin,
        AwaitStart,
        AwaitHeaderAck,
        AwaitDataStart,
        AwaitAck,
        Streaming,
        AwaitEotAck,
        AwaitEndAck
    };

    void enter(Stage stage, std::uint32_t wait_ms) {
        stage_ = stage;
        deadline_ = now_ + wait_ms;
    }

    bool open_next() {
        file_.reset();
        auto path = uploads_ ? uploads_->next_file() : std::nullopt;
        if (!path) {
            file_error_ = "no file to send";
            return false;
        }
        file_ = OutgoingFile::open(*path, &file_error_);
        if (!file_) return false;
        chunk_.clear();
        chunk_offset_ = 0;
        ahead_ready_ = build_ahead_ = false;
        ++progress_.file_number;
        progress_.file_name = file_->name();
        progress_.file_size = file_->size();
        progress_.bytes_done = 0;
        offset_ = 0;
        block_number_ = 1;
        return true;
    }

    std::optional<Step> on_byte(std::uint8_t byte) {
        switch (stage_) {
            case Stage::AwaitStart:
                if (byte != 'C' && byte != 'G' && byte != NAK) return std::nullopt;
                note_contact();
                crc_ = byte != NAK;
                streaming_ = byte == 'G';
                tries_ = 0;
                if (!variant_.batch) return send_data_block();
                if (!open_next()) {
                    if (!file_error_.empty() && file_error_ != "no file to send")
                        return failed(FailureKind::FileError, file_error_);
                    send_current(encode_batch_end());
                    enter(Stage::AwaitEndAck, closing_wait());
                    arm_probe();
                    return std::nullopt;
                }
                send_current(encode_batch_header(
                    {file_->name(), file_->size(), file_->mtime(), 0100644, {}}));
                enter(Stage::AwaitHeaderAck, timing_.answer_ms);
                arm_probe();
                return std::nullopt;
            case Stage::AwaitHeaderAck:
                if (byte == ACK) {
                    note_answer();
                    enter(Stage::AwaitDataStart, timing_.answer_ms);
                } else if (byte == NAK || (byte == 'C' && !streaming_ && asked_again())) {
                    // 'C' again: the receiver never saw block 0 and asks anew; it gets it now,
                    // not after our time-out.
                    return resend();
                } else if (byte == 'G' && streaming_) {
                    return start_data(byte);
                }
                return std::nullopt;
            case Stage::AwaitDataStart:
                if (byte == 'C' || byte == 'G') return start_data(byte);
                return std::nullopt;
            case Stage::AwaitAck:
                if (byte == ACK) {
                    note_answer();
                    offset_ += block_length_;
                    progress_.bytes_done = offset_;
                    ++block_number_;
                    tries_ = 0;
                    return send_data_block();
                }
                if (byte == NAK || (byte == 'C' && block_number_ == 1)) return resend();
                return std::nullopt;
            case Stage::AwaitEotAck:
                if (byte == ACK) {
                    // A stream's only measured answers (lrzsz's receivers take a second to
                    // confirm an EOT, which says nothing of their pace).
                    if (streaming_) note_answer();
                    ++progress_.files_completed;
                    if (!variant_.batch) return finished();
                    file_.reset();
                    tries_ = 0;
                    file_error_.clear();
                    enter(Stage::AwaitStart, timing_.start_ms);
                } else if (byte == NAK) {
                    return resend();
                }
                return std::nullopt;
            case Stage::AwaitEndAck:
                if (byte == ACK) return finished();
                // rb asks with 'C' again for a closing block it never saw.
                if (byte == NAK || (byte == 'C' && asked_again())) return resend();
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    std::optional<Step> start_data(std::uint8_t byte) {
        streaming_ = byte == 'G';
        tries_ = 0;
        if (streaming_) {
            stage_ = Stage::Streaming;
            return std::nullopt;
        }
        return send_data_block();
    }

    // The next block after offset_, or EOT at the end of the file.
    std::optional<Step> send_data_block() {
        const std::uint64_t remaining = file_->size() - std::min(offset_, file_->size());
        if (remaining == 0) {
            send_current({EOT});
            enter(Stage::AwaitEotAck, timing_.answer_ms);
            return std::nullopt;
        }
        if (!ahead_ready_ || ahead_offset_ != offset_ || ahead_number_ != block_number_) {
            if (!build_block(offset_, block_number_))
                return failed(FailureKind::FileError, "cannot read " + file_->name());
        }
        ahead_ready_ = false;
        block_length_ = ahead_length_;
        current_.swap(ahead_);
        emit(current_);
        sent_ms_ = now_;
        probe_armed_ = probed_ = false;
        enter(Stage::AwaitAck, timing_.answer_ms);
        arm_probe();
        build_ahead_ = true;
        return std::nullopt;
    }

    // The block of the file at `offset` into ahead_; false when the file cannot be read there.
    bool build_block(std::uint64_t offset, std::uint8_t number) {
        const std::uint64_t remaining = file_->size() - std::min(offset, file_->size());
        const std::size_t size = variant_.one_k && crc_ && remaining > 896 ? 1024 : 128;
        const auto data =
            read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining)));
        if (data.empty()) return false;
        encode_block_into(ahead_, number, data, size,
                          crc_ ? BlockCheck::Crc16 : BlockCheck::Checksum);
        ahead_offset_ = offset;
        ahead_number_ = number;
        ahead_length_ = data.size();
        return true;
    }

    // The block after the one awaiting its answer, if the file has one; one that cannot be read
    // now is tried again when it is due, and its error reported then.
    void build_ahead() {
        build_ahead_ = false;
        const std::uint64_t next = offset_ + block_length_;
        if (stage_ != Stage::AwaitAck || next >= file_->size()) return;
        ahead_ready_ = build_block(next, static_cast<std::uint8_t>(block_number_ + 1));
    }

    Step stream() {
        for (int blocks = 0; blocks < 32 && stage_ == Stage::Streaming; ++blocks) {
            const std::uint64_t remaining = file_->size() - std::min(offset_, file_->size());
            if (remaining == 0) {
                send_current({EOT});
                enter(Stage::AwaitEotAck, timing_.answer_ms);
                return wait_until(deadline_);
            }
            const std::size_t size = remaining > 896 ? 1024 : 128;
            const auto data =
                read(offset_, static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining)));
            if (data.empty()) return failed(FailureKind::FileError, "cannot read " + file_->name());
            emit(encode_block(block_number_++, data, size, BlockCheck::Crc16));
            offset_ += data.size();
            progress_.bytes_done = offset_;
        }
        return running();
    }

    void send_current(std::vector<std::uint8_t> packet) {
        current_ = std::move(packet);
        emit(current_);
        sent_ms_ = now_;
        probe_armed_ = probed_ = false;
    }

    // Up to `length` bytes of the file at `offset`, read ahead in large pieces; empty when the
    // file cannot be read there.
    std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length) {
        if (offset < chunk_offset_ || offset + length > chunk_offset_ + chunk_.size()) {
            chunk_.resize(chunk_size);
            const auto got = file_->read_at(offset, chunk_);
            chunk_.resize(got ? *got : 0);
            chunk_offset_ = offset;
        }
        const std::size_t start = static_cast<std::size_t>(offset - chunk_offset_);
        if (start >= chunk_.size()) return {};
        return std::span<const std::uint8_t>(chunk_).subspan(
            start, std::min(length, chunk_.size() - start));
    }

    std::optional<Step> resend() {
        if (++tries_ > timing_.retries)
            return failed(FailureKind::RetriesExhausted, "too many retries");
        emit(current_);
        sent_ms_ = now_;
        deadline_ = now_ + (stage_ == Stage::AwaitEndAck ? closing_wait() : timing_.answer_ms);
        probe_armed_ = probed_ = false;
        if (stage_ == Stage::AwaitAck || stage_ == Stage::AwaitHeaderAck ||
            stage_ == Stage::AwaitEndAck)
            arm_probe();
        return std::nullopt;
    }

    // lrzsz's receivers purge their input right after each answer they write, and a block that
    // reaches them before that purge is gone: they wait 5 to 13 s, clear the line until it has
    // been quiet for 1 s, and only then ask again. The purge cannot be seen from here, so a block
    // whose answer is late is followed by a probe: a byte no receiver takes for a block start.
    // A receiver that lost the block takes it for line noise and asks again once the line is
    // quiet (lrzsz's after a second, not 5 to 13). One that still holds the block discards it
    // with its purge after answering, or as noise before the next block; if its answer passed
    // the probe on the way, it reads the probe as noise and asks for the next block again. No
    // block is answered twice, so no answer can be taken for the wrong block. One byte, as
    // small receivers count each stray byte against a block's retries (16, say) and cancel.
    static constexpr std::size_t probe_length = 1;
    static constexpr std::uint8_t probe_byte = 0x00;

    // Late means later than four times the slowest recent answer (30 ms at least); before the
    // first answer, a second, as a slow line needs that for a block.
    std::uint32_t probe_wait_ms() const {
        if (!answered_) return std::min<std::uint32_t>(1'000, timing_.answer_ms);
        return std::clamp<std::uint32_t>(4 * slowest_answer_ms_, 30, timing_.answer_ms);
    }
    void arm_probe() {
        if (streaming_) return;  // a streaming receiver takes no noise
        probe_armed_ = true;
        probe_at_ = now_ + probe_wait_ms();
    }
    void probe() {
        probe_armed_ = false;
        probed_ = true;
        out_.insert(out_.end(), probe_length, probe_byte);
        // A receiver that took the closing block and exited (rb flushes its answer away as it
        // goes) never answers the probe; one still waiting does within a quiet second.
        if (stage_ == Stage::AwaitEndAck)
            deadline_ = std::min(deadline_, now_ + timing_.byte_gap_ms + probe_wait_ms());
    }
    // A streaming receiver takes no probe, and one that has every file and left (flushing its
    // answer away as it went) is waited for only as long as a late answer: every file was
    // confirmed at its EOT, and the closing block has gone out.
    std::uint32_t closing_wait() const {
        const std::uint32_t most = closing_wait_ms(timing_);
        return streaming_ ? std::min(most, probe_wait_ms()) : most;
    }
    // A start character repeated after our block went: after a probe, or too long after the
    // block to have been on its way as we sent it.
    bool asked_again() const { return probed_ || now_ - sent_ms_ >= timing_.byte_gap_ms; }
    void note_answer() {
        probe_armed_ = false;
        const auto took =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(now_ - sent_ms_, timing_.answer_ms));
        // The slowest answer fades by an eighth with each answer, so one stall is forgotten.
        slowest_answer_ms_ = std::max(took, slowest_answer_ms_ - slowest_answer_ms_ / 8);
        answered_ = true;
    }

    std::optional<Step> on_timeout() {
        // Every file was acknowledged at its EOT; a receiver that exits right
        // after the closing block may discard its ACK with its output.
        if (stage_ == Stage::AwaitEndAck) return finished();
        if (stage_ == Stage::AwaitStart)
            return failed(FailureKind::Timeout, "the receiver did not start");
        if (stage_ == Stage::AwaitDataStart) {
            if (++tries_ > timing_.retries)
                return failed(FailureKind::Timeout, "the receiver did not start the file");
            deadline_ = now_ + timing_.answer_ms;
            return std::nullopt;
        }
        return resend();
    }

    Variant variant_;
    UploadQueue* uploads_;
    Stage stage_ = Stage::Begin;
    std::optional<OutgoingFile> file_;
    std::string file_error_;
    static constexpr std::size_t chunk_size = 64 * 1024;
    std::vector<std::uint8_t> chunk_;
    std::uint64_t chunk_offset_ = 0;
    std::uint64_t probe_at_ = 0;
    bool probe_armed_ = false;
    bool probed_ = false;  // since current_ last went out
    bool answered_ = false;
    std::uint32_t slowest_answer_ms_ = 0;
    std::vector<std::uint8_t> current_;
    std::uint64_t sent_ms_ = 0;  // when current_ last went out
    // The next data block, built ahead while current_ waits for its answer.
    std::vector<std::uint8_t> ahead_;
    std::uint64_t ahead_offset_ = 0;
    std::size_t ahead_length_ = 0;
    std::uint8_t ahead_number_ = 0;
    bool ahead_ready_ = false;
    bool build_ahead_ = false;  // a data block went out, the one after it is not built yet
    std::uint64_t offset_ = 0;
    std::size_t block_length_ = 0;
    std::uint8_t block_number_ = 1;
    std::uint64_t deadline_ = 0;
    unsigned tries_ = 0;
    unsigned cans_ = 0;
    bool crc_ = true;
    bool streaming_ = false;
};

class XReceiver final : public SessionBase {
public:
    XReceiver(const SessionOptions& options)
        : SessionBase(options.timing),
          variant_(variant_of(options.protocol)),
          store_(options.downloads),
          receive_name_(options.receive_name) {}

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return abandon_with(FailureKind::Aborted, "transfer aborted");
        if (stage_ == Stage::Begin) {
            if (!variant_.batch) {
                if (auto end = open_file({receive_name_, std::nullopt, 0, false, false}))
                    return *end;
            }
            expect_header_ = variant_.batch;
            probe_ = variant_.start;
            crc_ = probe_ != NAK;
            expected_ = variant_.batch ? 0 : 1;
            begun_ms_ = now_;
            send_probe();
        }
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (stage_ == Stage::Purge) {
                deadline_ = now_ + timing_.byte_gap_ms;
                break;
            }
            if (stage_ == Stage::Collecting) {
                const std::size_t take =
                    std::min(input.size() - i, packet_length_ - packet_.size());
                packet_.insert(packet_.end(), input.begin() + static_cast<std::ptrdiff_t>(i),
                               input.begin() + static_cast<std::ptrdiff_t>(i + take));
                i += take - 1;
                deadline_ = now_ + timing_.byte_gap_ms;
                if (packet_.size() == packet_length_) {
                    if (auto end = on_packet()) return *end;
                    if (!out_.empty()) break;  // the rest was sent before our answer
                }
                continue;
            }
            if (auto end = on_start_byte(input[i])) return *end;
            if (!out_.empty()) break;
        }
        if (now_ >= deadline_ && input.empty()) {
            if (auto end = on_timeout()) return *end;
        }
        if (stalled()) return abandon_with(FailureKind::Timeout, stall_text());
        if (line_dead()) return abandon_with(FailureKind::Timeout, "the sender went silent");
        return wait_until(deadline_);
    }

    bool done_unless_answered() const override {
        return expect_header_ && closing_block_optional_ && !ended();
    }

private:
    enum class Stage { Begin, Probe, AwaitPacket, Collecting, Purge, AfterEot };

    std::optional<Step> on_start_byte(std::uint8_t byte) {
        if (byte == CAN) {
            if (++cans_ >= 2)
                return abandon_with(FailureKind::CancelledByPeer, "cancelled by the sender", false);
            return std::nullopt;
        }
        cans_ = 0;
        if (byte == SOH || byte == STX) {
            note_contact();
            packet_.assign(1, byte);
            packet_length_ = 3 + (byte == STX ? 1024u : 128u) + (crc_ ? 2u : 1u);
            stage_ = Stage::Collecting;
            deadline_ = now_ + timing_.byte_gap_ms;
            return std::nullopt;
        }
        if (byte == EOT && stage_ != Stage::Purge && !expect_header_) {
            // A lone EOT may be a damaged block start; only a repeated one ends the file.
            if (stage_ == Stage::AfterEot) return end_of_file();
            emit(NAK);
            stage_ = Stage::AfterEot;
            deadline_ = now_ + timing_.answer_ms;
            return std::nullopt;
        }
        if (stage_ == Stage::Probe) return std::nullopt;  // line noise before the sender starts
        return error("unexpected byte");
    }

    std::optional<Step> on_packet() {
        const bool big = packet_[0] == STX;
        const std::size_t size = big ? 1024 : 128;
        const std::span<const std::uint8_t> data(packet_.data() + 3, size);
        bool good = static_cast<std::uint8_t>(packet_[1] ^ packet_[2]) == 0xFF;
        if (crc_) {
            good = good && crc16(data) == ((packet_[3 + size] << 8) | packet_[4 + size]);
        } else {
            good = good && checksum8(data) == packet_[3 + size];
        }
        if (!good) return error("bad block");
        const std::uint8_t number = packet_[1];
        if (number == expected_) {
            tries_ = 0;
            if (variant_.batch && expect_header_) return on_header(data);
            if (auto end = accept(data)) return *end;
            ++expected_;
            if (!streaming()) emit(ACK);
            enter(Stage::AwaitPacket, timing_.answer_ms);
            return std::nullopt;
        }
        if (number == static_cast<std::uint8_t>(expected_ - 1) && !streaming()) {
            emit(ACK);  // our answer to it was lost
            if (variant_.batch && number == 0) emit(variant_.start);
            enter(Stage::AwaitPacket, timing_.answer_ms);
            return std::nullopt;
        }
        return abandon_with(FailureKind::ProtocolError, "block out of sequence");
    }

    std::optional<Step> on_header(std::span<const std::uint8_t> data) {
        BatchHeader header = parse_batch_header(data);
        if (header.name.empty()) {
            emit(ACK);
            return finished();
        }
        if (auto end = open_file({header.name, header.size, header.mtime, false, false}))
            return *end;
        // Only a streaming sender goes without an answer to its closing block (see end_of_file).
        closing_block_optional_ = streaming() && header.files_left == 1u;
        expect_header_ = false;
        expected_ = 1;
        if (!streaming()) emit(ACK);
        emit(variant_.start == NAK ? 'C' : variant_.start);
        enter(Stage::AwaitPacket, timing_.answer_ms);
        return std::nullopt;
    }

    std::optional<Step> open_file(IncomingHeader header) {
        if (!store_) return failed(FailureKind::FileError, "no download directory");
        auto opened = store_->open(header);
        if (auto* refusal = std::get_if<Refusal>(&opened))
            return failed(refusal->name_refused ? FailureKind::NameRefused : FailureKind::FileError,
                          refusal->reason);
        file_ = std::move(std::get<std::unique_ptr<IncomingFile>>(opened));
        declared_size_ = header.size;
        written_ = 0;
        held_.clear();
        ++progress_.file_number;
        progress_.file_name = sanitize_peer_name(header.peer_name).value_or(header.peer_name);
        progress_.file_size = header.size;
        progress_.bytes_done = 0;
        return std::nullopt;
    }

    // Without a size, the last block is held back so its padding can be cut at the end.
    std::optional<Step> accept(std::span<const std::uint8_t> data) {
        if (declared_size_) {
            // The last block's padding may pass the size; a block wholly beyond it may not.
            if (written_ >= *declared_size_)
                return abandon_with(FailureKind::ProtocolError,
                                    more_than_announced(*declared_size_));
            const std::uint64_t room = *declared_size_ - written_;
            data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size())));
            if (!write(data)) return abandon_with(FailureKind::FileError, file_->error());
        } else {
            if (!held_.empty() && !write(held_))
                return abandon_with(FailureKind::FileError, file_->error());
            held_.assign(data.begin(), data.end());
        }
        progress_.bytes_done = written_ + held_.size();
        return std::nullopt;
    }

    bool write(std::span<const std::uint8_t> data) {
        if (!file_->write(data)) return false;
        written_ += data.size();
        return true;
    }

    std::optional<Step> end_of_file() {
        while (!held_.empty() && held_.back() == SUB) held_.pop_back();
        if (!held_.empty() && !write(held_))
            return abandon_with(FailureKind::FileError, file_->error());
        held_.clear();
        if (declared_size_ && written_ != *declared_size_)
            return abandon_with(FailureKind::ProtocolError, "file ended before its announced size");
        auto name = file_->commit();
        if (!name) return abandon_with(FailureKind::FileError, file_->error());
        file_.reset();
        progress_.file_name = *name;
        progress_.bytes_done = written_;
        ++progress_.files_completed;
        emit(ACK);
        if (!variant_.batch) return finished();
        expect_header_ = true;
        expected_ = 0;
        tries_ = 0;
        emit(variant_.start == NAK ? 'C' : variant_.start);
        // A YModem-G sender does not wait for an answer to the closing block, and one that
        // flushes its line as it exits (lrzsz's sb does) may discard that block unsent.
        enter(Stage::AwaitPacket,
              closing_block_optional_ ? closing_wait_ms(timing_) : timing_.answer_ms);
        return std::nullopt;
    }

    std::optional<Step> error(const char* what) {
        // What a flush on the sender's exit leaves of the closing block (see end_of_file).
        if (streaming() && expect_header_ && closing_block_optional_) return finished();
        if (streaming())
            return abandon_with(FailureKind::ProtocolError,
                                std::string(what) + " in a streamed transfer");
        if (++tries_ > timing_.retries)
            return abandon_with(FailureKind::RetriesExhausted, "too many bad blocks");
        stage_ = Stage::Purge;
        deadline_ = now_ + timing_.byte_gap_ms;
        return std::nullopt;
    }

    std::optional<Step> on_timeout() {
        switch (stage_) {
            case Stage::Probe:
                if (now_ - begun_ms_ >= timing_.start_ms)
                    return abandon_with(FailureKind::Timeout, "the sender did not start");
                if (probe_ == 'C' && !variant_.batch && ++probes_ >= timing_.crc_probes) {
                    probe_ = NAK;
                    crc_ = false;
                }
                send_probe();
                return std::nullopt;
            case Stage::Collecting:
            case Stage::Purge:
                if (stage_ == Stage::Collecting) {
                    if (auto end = error("block cut short")) return end;
                }
                emit(NAK);
                enter(Stage::AwaitPacket, timing_.answer_ms);
                return std::nullopt;
            default:
                // The sender announced the file just completed as its last one.
                if (expect_header_ && closing_block_optional_) return finished();
                if (++tries_ > timing_.retries)
                    return abandon_with(FailureKind::Timeout, "the sender went silent");
                emit(expect_header_ ? variant_.start : NAK);
                deadline_ = now_ + timing_.answer_ms;
                return std::nullopt;
        }
    }

    void send_probe() {
        emit(probe_);
        stage_ = Stage::Probe;
        deadline_ = now_ + (probe_ == NAK ? timing_.answer_ms : timing_.crc_probe_ms);
    }

    void enter(Stage stage, std::uint32_t wait_ms) {
        stage_ = stage;
        deadline_ = now_ + wait_ms;
    }

    bool streaming() const { return variant_.start == 'G'; }

    Step abandon_with(FailureKind kind, std::string text, bool cancel_peer = true) {
        if (file_) file_->abandon();
        file_.reset();
        return failed(kind, std::move(text), cancel_peer);
    }

    Variant variant_;
    ReceiveStore* store_;
    std::string receive_name_;
    Stage stage_ = Stage::Begin;
    std::unique_ptr<IncomingFile> file_;
    std::optional<std::uint64_t> declared_size_;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> held_;
    std::vector<std::uint8_t> packet_;
    std::size_t packet_length_ = 0;
    std::uint8_t expected_ = 1;
    std::uint8_t probe_ = NAK;
    bool crc_ = false;
    bool expect_header_ = true;
    bool closing_block_optional_ = false;
    unsigned probes_ = 0;
    unsigned tries_ = 0;
    unsigned cans_ = 0;
    std::uint64_t begun_ms_ = 0;
    std::uint64_t deadline_ = 0;
};

}  // namespace

std::unique_ptr<Session> make_xmodem_sender(const SessionOptions& options) {
    return std::make_unique<XSender>(options);
}
std::unique_ptr<Session> make_xmodem_receiver(const SessionOptions& options) {
    return std::make_unique<XReceiver>(options);
}

}  // namespace vexengine
