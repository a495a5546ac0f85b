/*
 * Sends and receives files with the Kermit protocol. The first part builds, checks and decodes
 * packets; Reader cuts the incoming bytes into frames, and Sender and Receiver are state machines
 * driven by repeated step calls with input and the current time. Both sides exchange an S packet
 * and its answer, from which agree() fills the shared Link that decides check type, packet size,
 * window and prefixes for all that follows. Each file then goes as F, optional A, D packets and Z,
 * and B closes the batch. Packet numbers run modulo 64, and file data is either acknowledged
 * within a window or streamed without acknowledgements.
 */
#include "kermit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <deque>

#include "files.h"
#include "session_base.h"

namespace vexengine::kermit {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t value = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            value = static_cast<std::uint16_t>((value & 1) ? (value >> 1) ^ 0x8408 : value >> 1);
        table[i] = value;
    }
    return table;
}
constexpr auto crc_table = make_crc_table();

constexpr std::uint8_t MARK = 0x01;

// Characters the check takes in a packet. An unknown type counts as the 1-character check, the
// same fallback append_check uses.
int check_length(int type) { return type == 2 ? 2 : type == 3 ? 3 : 1; }

// Folds the top two bits of the low byte into the six that are kept, so they still influence the
// check. A sum of 197 has 3 in those bits: 197 + 3 = 200, and the low six bits give 8.
std::uint8_t check1(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    return tochar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
}

// Characters 63 to 95 are excluded because decode_data turns them into control characters after
// the control prefix, so such a prefix could not be quoted. This also keeps the letters Y and N
// free as answers in the qbin field.
bool valid_prefix(std::uint8_t c) { return (c > 32 && c < 63) || (c > 95 && c < 127); }

}  // namespace

// Starts from 0 and has no final complement.
std::uint16_t crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t value = 0;
    for (auto b : bytes)
        value = static_cast<std::uint16_t>((value >> 8) ^ crc_table[(value ^ b) & 0xFF]);
    return value;
}

void append_check(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> covered, int type) {
    if (type == 3) {
        const std::uint16_t value = crc(covered);
        // Sixteen bits are spread over three printable characters as 4, 6 and 6 bits: 0x1189
        // becomes 1, 6 and 9.
        out.push_back(tochar((value >> 12) & 0x0F));
        out.push_back(tochar((value >> 6) & 0x3F));
        out.push_back(tochar(value & 0x3F));
    } else if (type == 2) {
        unsigned sum = 0;
        for (auto b : covered) sum += b;
        out.push_back(tochar((sum >> 6) & 0x3F));
        out.push_back(tochar(sum & 0x3F));
    } else {
        out.push_back(check1(covered));
    }
}

// Appends one complete packet after whatever out already holds, such as padding. The length field
// counts everything after itself up to the check, but not the terminator.
void append_packet(std::vector<std::uint8_t>& out, unsigned seq, char type,
                   std::span<const std::uint8_t> data, int check, std::uint8_t eol) {
    const std::size_t chk = static_cast<std::size_t>(check_length(check));
    out.push_back(MARK);
    const std::size_t start = out.size();
    // The limit depends on the check: with three check characters, 89 bytes of data give a length
    // of 94 and still fit the short form, while 90 bytes need the long one.
    if (data.size() + 2 + chk <= 94) {
        out.push_back(tochar(static_cast<unsigned>(data.size() + 2 + chk)));
        out.push_back(tochar(seq & 63));
        out.push_back(static_cast<std::uint8_t>(type));
    } else {
        // In the long form a zero length marks the extended header, and the real length counts
        // only data and check, in base 95. Ninety data bytes with a 3-character check give 93,
        // sent as digits 0 and 93.
        const std::size_t length = data.size() + chk;
        out.push_back(tochar(0));
        out.push_back(tochar(seq & 63));
        out.push_back(static_cast<std::uint8_t>(type));
        out.push_back(tochar(static_cast<unsigned>(length / 95)));
        out.push_back(tochar(static_cast<unsigned>(length % 95)));
        // The header has its own check over its first five characters, so that a receiver can rely
        // on the length before waiting for that many bytes.
        out.push_back(check1(std::span(out).subspan(start, 5)));
    }
    out.insert(out.end(), data.begin(), data.end());
    // The covered span points into out itself. append_check finishes its sum before it appends
    // anything, so a reallocation cannot disturb the calculation; that order has to stay.
    append_check(out, std::span(out).subspan(start), check);
    out.push_back(eol);
}

// Encodes as much of the input as fits in room characters and returns how many input bytes were
// used; the caller continues from there. An encoded unit is never split, because each packet is
// decoded on its own. A zero eighth or repeat prefix switches that feature off.
std::size_t encode_data(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                        std::size_t room, const Prefixes& p) {
    std::size_t i = 0;
    const std::size_t limit = out.size() + room;
    while (i < in.size()) {
        std::uint8_t b = in[i];
        std::size_t run = 1;
        // A count has to fit in one printable character, so a run stops at 94.
        if (p.repeat)
            while (i + run < in.size() && in[i + run] == b && run < 94) ++run;
        std::uint8_t code[3];
        std::size_t n = 0;
        const std::uint8_t low = b & 0x7F;
        // With an eighth-bit prefix the high bit moves into the prefix. Without one it stays in
        // the byte, so 0x8D is sent as the control prefix and 0xCD.
        if (p.eighth && (b & 0x80)) {
            code[n++] = p.eighth;
            b = low;
        }
        // Control characters and DEL are made printable by flipping bit 6: a carriage return,
        // 0x0D, becomes M.
        if (low < 32 || low == 127) {
            code[n++] = p.control;
            code[n++] = b ^ 64;
        } else if (low == p.control || (p.eighth && low == p.eighth) ||
                   (p.repeat && low == p.repeat)) {
            code[n++] = p.control;
            code[n++] = b;
        } else {
            code[n++] = b;
        }
        // A repeat costs two extra characters, so it is used only when it is shorter: from four
        // equal bytes when one takes one character, from three when it takes two, from two when it
        // takes three. Otherwise one byte is written and the rest of the run is looked at again.
        if (p.repeat && run > 1 && 2 + n < run * n) {
            if (out.size() + 2 + n > limit) break;
            out.push_back(p.repeat);
            out.push_back(tochar(static_cast<unsigned>(run)));
            out.insert(out.end(), code, code + n);
            i += run;
        } else {
            if (out.size() + n > limit) break;
            out.insert(out.end(), code, code + n);
            ++i;
        }
    }
    return i;
}

// Reverses encode_data, reading the prefixes in the fixed order repeat, eighth bit, control. With
// the usual prefixes, "~*#M" stands for ten carriage returns, since * encodes 10. False means that
// a prefix lacked its following characters or a count was too large; out may then already hold
// part of the data.
bool decode_data(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                 const Prefixes& p) {
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n;) {
        std::uint8_t c = in[i++];
        unsigned count = 1;
        if (p.repeat && c == p.repeat) {
            if (i + 1 >= n) return false;
            count = unchar(in[i++]);
            if (count > 94) return false;
            c = in[i++];
        }
        std::uint8_t high = 0;
        if (p.eighth && c == p.eighth) {
            if (i >= n) return false;
            high = 0x80;
            c = in[i++];
        }
        if (c == p.control) {
            if (i >= n) return false;
            c = in[i++];
            const std::uint8_t low = c & 0x7F;
            // Only this range stands for control characters. Anything else after the control
            // prefix, such as a quoted prefix character, is taken literally.
            if (low >= 0x3F && low <= 0x5F) c ^= 64;
        }
        c |= high;
        if (count == 1)
            out.push_back(c);
        else
            out.insert(out.end(), count, c);
    }
    return true;
}

// Reads the parameters by position. A field beyond the end keeps the default of InitParams, so a
// short or empty packet is valid, and out-of-range values are replaced instead of failing the
// exchange.
InitParams parse_init(std::span<const std::uint8_t> d) {
    InitParams p;
    const std::size_t n = d.size();
    auto field = [&](std::size_t i) -> std::optional<std::uint8_t> {
        if (i >= n) return std::nullopt;
        return d[i];
    };
    if (auto c = field(0)) p.maxl = unchar(*c) < 10 || unchar(*c) > 94 ? 80 : unchar(*c);
    if (auto c = field(1)) p.timeout_s = unchar(*c) > 94 ? 7 : unchar(*c);
    if (auto c = field(2)) p.npad = unchar(*c) > 94 ? 0 : unchar(*c);
    if (auto c = field(3)) p.padc = *c ^ 64;
    if (auto c = field(4)) p.eol = unchar(*c) >= 1 && unchar(*c) <= 31 ? unchar(*c) : '\r';
    if (auto c = field(5)) p.qctl = valid_prefix(*c) ? *c : '#';
    if (auto c = field(6)) p.qbin = *c;
    if (auto c = field(7)) p.chkt = static_cast<char>(*c);
    if (auto c = field(8)) p.rept = *c;
    // The low bit of a capability character says that another follows, so the later fields shift
    // by the number of extra ones. With a single one at position 9, the window is at 10, the long
    // packet length at 11 and 12, and whatami at 17.
    std::size_t last_capa = 9;
    if (auto c = field(9)) {
        p.capas = unchar(*c) & 0x3F;
        while (last_capa < n && (unchar(d[last_capa]) & 1)) ++last_capa;
    }
    if (auto c = field(last_capa + 1)) p.window = std::clamp(unchar(*c) & 0x3F, 1u, max_window);
    // Both digits are needed; 42 and 10 give 42 * 95 + 10 = 4000.
    if (auto hi = field(last_capa + 2), lo = field(last_capa + 3); hi && lo)
        p.maxlx = (unchar(*hi) & 0x7F) * 95 + (unchar(*lo) & 0x7F);
    if (auto c = field(last_capa + 8)) p.whatami = unchar(*c) & 0x3F;
    return p;
}

// The order of the entries is the format: parse_init finds each field by its position, so nothing
// may be inserted or removed before whatami.
std::vector<std::uint8_t> format_init(const InitParams& p) {
    std::vector<std::uint8_t> d = {
        tochar(p.maxl),
        tochar(p.timeout_s),
        tochar(p.npad),
        static_cast<std::uint8_t>(p.padc ^ 64),
        tochar(p.eol),
        p.qctl,
        p.qbin ? p.qbin : static_cast<std::uint8_t>('N'),
        static_cast<std::uint8_t>(p.chkt),
        p.rept,
        tochar(p.capas),
        tochar(p.window),
        tochar(p.maxlx / 95),
        tochar(p.maxlx % 95),
        '0',  // no checkpointing
        '_',
        '_',
        '_',
        tochar(p.whatami),
        tochar(2),  // system: a UNIX-like one, so like peers keep binary files and names as-is
        'U',
        '1',
    };
    return d;
}

namespace {

// A packet from the stream. With ok false it only reports that something damaged went by, and the
// other fields carry no information.
struct Frame {
    bool ok = false;
    unsigned seq = 0;
    char type = 0;
    std::vector<std::uint8_t> data;
};

// Finds packets in the byte stream. A MARK inside a packet starts a new one (the cut one was
// damaged); a long packet's header check is verified before its length is believed.
class Reader {
public:
    // Appends a frame for each packet that ends in this input, damaged ones included. An
    // unfinished packet stays in buffer_ for the next call, so packets may be split across reads
    // at any point. With strip set, the high bit is removed before anything is compared or stored.
    void feed(std::span<const std::uint8_t> in, int check, bool strip, std::vector<Frame>& out) {
        std::size_t i = 0;
        while (i < in.size()) {
            if (!collecting_) {
                while (i < in.size() && (strip ? in[i] & 0x7F : in[i]) != MARK) ++i;
                if (i == in.size()) return;
                ++i;
                start();
                continue;
            }
            // need_ is the total that buffer_ must reach before the next decision, not the number
            // of bytes still missing.
            const std::size_t take = std::min(need_ - buffer_.size(), in.size() - i);
            std::size_t k = 0;
            for (; k < take; ++k) {
                const std::uint8_t c = strip ? in[i + k] & 0x7F : in[i + k];
                if (c == MARK) break;
                buffer_.push_back(c);
            }
            i += k;
            if (k < take) {  // a new packet began inside this one
                ++i;
                out.push_back({});
                start();
                continue;
            }
            if (buffer_.size() == need_ && !advance(check, out)) collecting_ = false;
        }
    }

private:
    void start() {
        collecting_ = true;
        buffer_.clear();
        // Collection begins after the MARK, so the first byte in the buffer is the length.
        need_ = 1;
        long_ = false;
    }

    // False when the packet ended (complete or rejected).
    bool advance(int check, std::vector<Frame>& out) {
        // Called when buffer_ has reached need_. The target goes from the length character to the
        // whole packet, or first to the six header characters of a long packet and then to its
        // end.
        if (need_ == 1) {
            const unsigned length = unchar(buffer_[0]);
            if (length == 0) {
                long_ = true;
                need_ = 6;
                return true;
            }
            // Three is the least possible: number, type and a 1-character check.
            if (length < 3 || length > 95) {  // C-Kermit fills short packets to 95
                out.push_back({});
                return false;
            }
            need_ = 1 + length;
            return true;
        }
        // The long_ test is needed because a short packet with length 5 also ends at six
        // characters.
        if (long_ && need_ == 6) {
            const unsigned hi = unchar(buffer_[3]), lo = unchar(buffer_[4]);
            // C-Kermit's longest packets put 95 (DEL) in the high digit.
            if (check1(std::span(buffer_).first(5)) != buffer_[5] || hi > 95 || lo > 94 ||
                hi * 95 + lo < 1) {
                out.push_back({});
                return false;
            }
            need_ = 6 + hi * 95 + lo;
            return true;
        }
        out.push_back(complete(check));
        return false;
    }

    // Compares the check at the end of the packet with one calculated over everything before it,
    // and keeps the data between header and check. A number above 63 or a mismatch gives a frame
    // that is not ok.
    Frame complete(int check) {
        const std::size_t header = long_ ? 6 : 3;
        auto try_check = [&](int type) {
            const std::size_t chk = static_cast<std::size_t>(check_length(type));
            // Without this test a very short packet would make the subtraction below wrap around.
            if (buffer_.size() < header + chk) return false;
            scratch_.clear();
            const std::size_t covered = buffer_.size() - chk;
            append_check(scratch_, std::span(buffer_).first(covered), type);
            if (!std::equal(scratch_.begin(), scratch_.end(), buffer_.begin() + covered))
                return false;
            frame_.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(header),
                               buffer_.begin() + static_cast<std::ptrdiff_t>(covered));
            return true;
        };
        frame_ = {};
        const unsigned seq = unchar(buffer_[1]);
        const char type = static_cast<char>(buffer_[2]);
        if (seq > 63) return {};
        // Send-Init and a cancel can come with the 1-character check at any time.
        if (try_check(check) || (check != 1 && (type == 'S' || type == 'E') && try_check(1))) {
            frame_.ok = true;
            frame_.seq = seq;
            frame_.type = type;
        }
        return std::move(frame_);
    }

    bool collecting_ = false;
    bool long_ = false;
    std::size_t need_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> scratch_;
    Frame frame_;
};

// What both sides agreed.
struct Link {
    int check = 1;
    std::size_t packet = 80;  // longest packet the peer takes
    bool long_packets = false;
    unsigned window = 1;
    bool streaming = false;
    bool attributes = false;
    Prefixes encode;  // ours
    Prefixes decode;  // the peer's
    std::uint8_t eol = '\r';
    unsigned npad = 0;
    std::uint8_t padc = 0;

    // Characters of data one packet can carry.
    std::size_t room() const {
        const std::size_t chk = static_cast<std::size_t>(check_length(check));
        if (long_packets && packet > 94) return packet - 10 - chk;
        return std::max<std::size_t>(packet, 20) - 3 - chk;
    }
};

std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// For messages and names shown to the user. It works on single bytes, so a two-byte UTF-8
// character becomes two question marks. Inside this namespace it hides the function of the same
// name in files.h.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    if (text.size() > 200) text.resize(200);
    return text;
}

// "yyyymmdd hh:mm:ss" (or two-digit years, or without the time), local time.
std::string format_date(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!::localtime_r(&t, &parts)) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &parts);
    return text;
}

// Returns 0 for anything it cannot read, which the rest of the code takes as an unknown time. The
// clock part is optional, and so are its seconds.
std::int64_t parse_date(std::string_view text) {
    auto number = [](std::string_view digits, int& value) {
        auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
        return error == std::errc{} && end == digits.data() + digits.size();
    };
    std::tm parts{};
    const std::size_t date_len =
        text.find(' ') == std::string_view::npos ? text.size() : text.find(' ');
    if (date_len != 8 && date_len != 6) return 0;
    int year = 0, month = 0, day = 0;
    // The year is whatever precedes the last four digits, so both date lengths share one path.
    if (!number(text.substr(0, date_len - 4), year) ||
        !number(text.substr(date_len - 4, 2), month) || !number(text.substr(date_len - 2, 2), day))
        return 0;
    // Two-digit years below 70 belong to this century: 69 becomes 2069 and 70 becomes 1970.
    if (date_len == 6) year += year < 70 ? 2000 : 1900;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    if (date_len < text.size()) {
        std::string_view clock = text.substr(date_len + 1);
        int h = 0, m = 0, s = 0;
        if (clock.size() >= 5 && number(clock.substr(0, 2), h) && number(clock.substr(3, 2), m)) {
            parts.tm_hour = h;
            parts.tm_min = m;
            if (clock.size() >= 8 && number(clock.substr(6, 2), s)) parts.tm_sec = s;
        }
    }
    // Lets mktime find out whether daylight saving time applied on that date.
    parts.tm_isdst = -1;
    const std::time_t t = std::mktime(&parts);
    return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// What both directions share: our offered parameters, the agreed link, packet building and the
// measure of progress.
class KermitSession : public SessionBase {
protected:
    explicit KermitSession(const SessionOptions& options)
        : SessionBase(options.timing), options_(options) {}

    InitParams our_init() const {
        InitParams p;
        p.maxl = 94;
        // The field holds whole seconds, so an answer time below one second is announced as 1.
        p.timeout_s = std::clamp<unsigned>(timing_.answer_ms / 1000, 1, 94);
        p.qctl = '#';
        // On a seven-bit line the eighth-bit prefix is demanded; otherwise Y only says that we
        // will use one if the peer asks.
        p.qbin = options_.parity ? '&' : 'Y';
        p.chkt = '3';
        p.rept = '~';
        p.capas = capa_attributes | (options_.kermit_packet > 94 ? capa_long : 0u) |
                  (options_.kermit_window > 1 ? capa_windows : 0u);
        p.window = std::clamp(options_.kermit_window, 1u, max_window);
        p.maxlx = static_cast<unsigned>(
            std::clamp<std::size_t>(options_.kermit_packet, 95, max_long_packet));
        p.whatami = whatami_valid | whatami_binary | (options_.reliable_link ? whatami_stream : 0u);
        return p;
    }

    // The link both sides agreed: `sent` is our half, `got` the peer's.
    void agree(const InitParams& sent, const InitParams& got, int check, std::uint8_t eighth,
               std::uint8_t repeat) {
        link_.check = check;
        link_.long_packets = (sent.capas & got.capas & capa_long) != 0;
        link_.packet = link_.long_packets && got.maxlx > 94
                           ? std::min<std::size_t>(got.maxlx, max_long_packet)
                           : got.maxl;
        link_.window = (sent.capas & got.capas & capa_windows)
                           ? std::clamp(std::min(sent.window, got.window), 1u, max_window)
                           : 1;
        link_.streaming = (sent.whatami & got.whatami & whatami_valid) &&
                          (sent.whatami & got.whatami & whatami_stream);
        link_.attributes = (sent.capas & got.capas & capa_attributes) != 0;
        // Each side chooses its own control prefix, so the two directions may differ there; the
        // other two prefixes are common to both.
        link_.encode = {sent.qctl, eighth, repeat};
        link_.decode = {got.qctl, eighth, repeat};
        link_.eol = got.eol;
        link_.npad = std::min(got.npad, 16u);
        link_.padc = got.padc;
    }

    // Builds a packet with the padding the peer asked for in front. A check of 0 means the agreed
    // type; the opening exchange passes 1 explicitly.
    std::vector<std::uint8_t> packet(unsigned seq, char type, std::span<const std::uint8_t> data,
                                     int check = 0) {
        std::vector<std::uint8_t> bytes(link_.npad, link_.padc);
        append_packet(bytes, seq, type, data, check ? check : link_.check, link_.eol);
        return bytes;
    }

    std::vector<std::uint8_t> encoded(std::string_view text) {
        std::vector<std::uint8_t> out;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        // One byte takes at most three characters, for eighth-bit prefix, control prefix and
        // value. The room given is therefore enough and the returned count need not be looked at.
        encode_data(std::span(bytes, text.size()), out, 4 * text.size() + 8, link_.encode);
        return out;
    }

    // Replaces the frames of the previous call. The whole input is checked with the check type in
    // force before any of its packets is acted on.
    void read_frames(std::span<const std::uint8_t> input) {
        frames_.clear();
        reader_.feed(input, link_.check, options_.parity, frames_);
    }

    // Our side gives up: the peer gets an error packet with the reason.
    Step cancel(FailureKind kind, const std::string& text, unsigned seq) {
        emit(packet(seq, 'E', encoded(text)));
        return failed(kind, text, false);
    }

    Step peer_cancelled(const Frame& frame) {
        std::vector<std::uint8_t> message;
        // The result is ignored on purpose in effect: a malformed message still shows the part
        // that was decoded, and the transfer ends either way.
        decode_data(frame.data, message, link_.decode);
        return failed(FailureKind::CancelledByPeer,
                      "cancelled by the peer: " + printable(text_of(message)), false);
    }

    // A peer that keeps the line busy without moving the transfer on ends it too.
    bool stalled() const { return now_ - last_progress_ >= timing_.dead_line_ms; }
    void progressed() { last_progress_ = now_; }

    SessionOptions options_;
    Link link_;
    Reader reader_;
    std::vector<Frame> frames_;
    std::uint64_t last_progress_ = 0;
};

class Sender final : public KermitSession {
public:
    explicit Sender(const SessionOptions& options)
        : KermitSession(options), uploads_(options.uploads) {}

    bool skips_files() const override { return true; }

    // Answers are handled before new data is sent, so that the room they free in the window is
    // used in the same step. Time-outs come last, when fresh answers have already moved the
    // deadline.
    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return cancel(FailureKind::Aborted, "transfer cancelled", seq_);
        if (stage_ == Stage::Begin) {
            progressed();
            begun_ = now_;
            sent_init_ = our_init();
            send_control('S', format_init(sent_init_), 1);
            stage_ = Stage::Init;
        }
        read_frames(input);
        for (Frame& frame : frames_) {
            if (!frame.ok) {
                // A damaged answer to a lone packet: send it again at once.
                if (stage_ != Stage::Data && !pending_.empty()) {
                    if (auto end = resend()) return *end;
                }
                continue;
            }
            note_contact();
            if (frame.type == 'E') return peer_cancelled(frame);
            if (auto end = on_frame(frame)) return *end;
            if (ended()) return {out_, StepState::Finished, 0};
        }
        // The skip only sets discard_. The next pump() then ends the file with a Z packet that
        // tells the receiver to drop it.
        if (skip_requested_) {
            skip_requested_ = false;
            if (file_ && (stage_ == Stage::Data || stage_ == Stage::Attributes ||
                          stage_ == Stage::FileHeader))
                discard_ = true;
        }
        if (stage_ == Stage::Data) {
            if (auto end = pump()) return *end;
            // A streaming sender gets no acknowledgement to wake it, so it returns running()
            // rather than waiting for the deadline while file data is left.
            if (stage_ == Stage::Data && link_.streaming && offset_ < file_->size())
                return running();
        }
        if (now_ >= deadline_) {
            if (auto end = on_timeout()) return *end;
        }
        // The opening stage is left out because on_timeout() gives it its own, separate limit.
        if (stage_ != Stage::Init && stalled())
            return cancel(FailureKind::Timeout, "no progress", seq_);
        return wait_until(deadline_);
    }

private:
    // Begin and Init happen once. FileHeader to Eof repeat for each file, with Attributes passed
    // over when the peer does not support them, and Break ends the batch.
    enum class Stage { Begin, Init, FileHeader, Attributes, Data, Eof, Break };

    // A data packet waiting for its acknowledgement, kept as sent so that it can be repeated
    // unchanged. The end field is the file offset just after its data.
    struct Slot {
        unsigned seq;
        std::vector<std::uint8_t> bytes;
        std::uint64_t end;
        unsigned tries = 0;
        bool acked = false;
    };

    // Sends a packet that must be answered before anything else follows. The bytes are kept in
    // pending_ for resend(), and seq_ already names the next packet, so answers are compared with
    // pending_seq_.
    void send_control(char type, std::span<const std::uint8_t> data, int check = 0) {
        pending_seq_ = seq_;
        pending_ = packet(seq_, type, data, check);
        seq_ = (seq_ + 1) & 63;
        tries_ = 0;
        emit(pending_);
        deadline_ = now_ + timing_.answer_ms;
    }

    std::optional<Step> resend() {
        // tries_ counts repeats since send_control(), so the first transmission is not included in
        // the limit.
        if (++tries_ > timing_.retries)
            return cancel(FailureKind::RetriesExhausted, "too many retries", seq_);
        emit(pending_);
        deadline_ = now_ + timing_.answer_ms;
        return std::nullopt;
    }

    // An answer to the lone packet in flight: its ACK, or a NAK of the one after it.
    bool answers_pending(const Frame& frame) const {
        return (frame.type == 'Y' && frame.seq == pending_seq_) ||
               (frame.type == 'N' && frame.seq == ((pending_seq_ + 1) & 63));
    }

    std::optional<Step> on_frame(Frame& frame) {
        if (stage_ == Stage::Data) return on_data_answer(frame);
        // Must be tested before answers_pending(), which ignores this NAK because it accepts only
        // the one for the following number.
        if (frame.type == 'N' && frame.seq == pending_seq_) return resend();
        // Late answers to earlier packets end here and do not count as progress.
        if (!answers_pending(frame)) return std::nullopt;
        progressed();
        switch (stage_) {
            case Stage::Init: {
                // A NAK of the next packet would normally acknowledge this one, but here the
                // answer's parameters are needed, so only a Y will do.
                if (frame.type != 'Y') return resend();
                const InitParams got = parse_init(frame.data);
                const int check = got.chkt >= '1' && got.chkt <= '3' ? got.chkt - '0' : 1;
                // Prefixing is used when one side names a character and the other accepts it. Our
                // Y with the peer's & gives &, as does our & with the peer's Y; Y on both sides
                // leaves it off.
                std::uint8_t eighth = 0;
                if (valid_prefix(sent_init_.qbin) &&
                    (got.qbin == 'Y' || got.qbin == sent_init_.qbin))
                    eighth = sent_init_.qbin;
                else if (sent_init_.qbin == 'Y' && valid_prefix(got.qbin))
                    eighth = got.qbin;
                // The repeat prefix works only if the peer returned the same character.
                const std::uint8_t repeat = got.rept == sent_init_.rept ? sent_init_.rept : 0;
                agree(sent_init_, got, check, eighth, repeat);
                return next_file();
            }
            case Stage::FileHeader:
                if (link_.attributes) {
                    // Attribute packets go as they are, without prefixing (their length
                    // characters may be a prefix character), as C-Kermit sends them.
                    const std::string a = attributes();
                    send_control(
                        'A', std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
                    stage_ = Stage::Attributes;
                    return std::nullopt;
                }
                return start_data();
            case Stage::Attributes:
                // The acknowledgement itself can carry a refusal. The file is then closed at once
                // with a discarding Z packet, and no data is sent.
                if (frame.type == 'Y' && !frame.data.empty() && frame.data[0] == 'N') {
                    refused_ = true;
                    discard_ = true;
                    return end_file();
                }
                return start_data();
            case Stage::Eof:
                // Counted only now, when the receiver has acknowledged the end of the file.
                if (discard_ || refused_)
                    ++progress_.files_skipped;
                else
                    ++progress_.files_completed;
                if (discard_batch_) return finish_batch();
                return next_file();
            case Stage::Break:
                return finished();
            default:
                return std::nullopt;
        }
    }

    // Each attribute is a tag, a length character and the value. For 1500 bytes the size goes
    // twice, as 2 kilobytes rounded up and as the exact 1500, so a peer that knows only one of the
    // tags still learns it.
    std::string attributes() const {
        std::string a;
        auto add = [&a](char tag, const std::string& value) {
            a.push_back(tag);
            a.push_back(static_cast<char>(tochar(static_cast<unsigned>(value.size()))));
            a += value;
        };
        add('"', "B8");
        add('!', std::to_string((file_->size() + 1023) / 1024));
        if (file_->mtime() > 0) add('#', format_date(file_->mtime()));
        add('1', std::to_string(file_->size()));
        return a;
    }

    // Starts the next file from the queue, or ends the batch when there is none. A file that
    // cannot be opened ends the whole transfer rather than being passed over.
    std::optional<Step> next_file() {
        file_.reset();
        auto path = uploads_ ? uploads_->next_file() : std::nullopt;
        if (!path) return finish_batch();
        std::string error;
        file_ = OutgoingFile::open(*path, &error);
        if (!file_) return cancel(FailureKind::FileError, error, seq_);
        ++progress_.file_number;
        progress_.file_name = file_->name();
        progress_.file_size = file_->size();
        progress_.bytes_done = 0;
        discard_ = refused_ = false;
        send_control('F', encoded(file_->name()));
        stage_ = Stage::FileHeader;
        return std::nullopt;
    }

    std::optional<Step> finish_batch() {
        file_.reset();
        send_control('B', {});
        stage_ = Stage::Break;
        return std::nullopt;
    }

    // Only the per-file state is reset; seq_ runs on, since packet numbers continue across files.
    std::optional<Step> start_data() {
        stage_ = Stage::Data;
        offset_ = acked_ = 0;
        window_.clear();
        source_.clear();
        source_at_ = 0;
        deadline_ = now_ + timing_.answer_ms;
        return std::nullopt;
    }

    std::optional<Step> end_file() {
        // When a file is cut short, packets may still be out. Forgetting them here means they are
        // not repeated, and their late answers do not match the pending Z packet.
        window_.clear();
        const std::uint8_t discard = 'D';
        send_control('Z', discard_ ? std::span(&discard, 1) : std::span<const std::uint8_t>{});
        stage_ = Stage::Eof;
        return std::nullopt;
    }

    // Deals with answers while data is under way. An ACK may come out of order and marks just its
    // own packet; a NAK has that packet repeated. While streaming no packets are kept for
    // repetition, so a NAK ends the transfer.
    std::optional<Step> on_data_answer(const Frame& frame) {
        if (frame.type != 'Y' && frame.type != 'N') return std::nullopt;
        auto slot = std::find_if(window_.begin(), window_.end(),
                                 [&](const Slot& s) { return s.seq == frame.seq; });
        if (frame.type == 'N') {
            if (slot != window_.end() && !slot->acked) {
                if (link_.streaming)
                    return cancel(FailureKind::ProtocolError, "packet lost while streaming", seq_);
                if (++slot->tries > timing_.retries)
                    return cancel(FailureKind::RetriesExhausted, "too many retries", seq_);
                line_error();
                emit(slot->bytes);
                deadline_ = now_ + timing_.answer_ms;
            } else if (frame.seq == seq_ && window_.size() == 1) {
                // A NAK of the packet after the only one out acknowledges that one.
                for (Slot& s : window_) s.acked = true;
                slide();
            } else if (link_.streaming) {
                return cancel(FailureKind::ProtocolError, "packet lost while streaming", seq_);
            }
            return std::nullopt;
        }
        // A receiver can ask to stop inside an acknowledgement: X gives up this file, Z the whole
        // batch. This is read before the slot is required, because a streaming sender has no
        // slots.
        if (!frame.data.empty() && (frame.data[0] == 'X' || frame.data[0] == 'Z')) {
            discard_ = true;
            discard_batch_ = frame.data[0] == 'Z';
        }
        // A repeated ACK, or one for a packet no longer kept, changes nothing.
        if (slot == window_.end() || slot->acked) return std::nullopt;
        slot->acked = true;
        // Only a packet that got through at the first attempt speaks for a clean line.
        if (slot->tries == 0) line_clean();
        slide();
        return std::nullopt;
    }

    // Moves past packets only from the front. With 5, 6 and 7 out, an ACK of 6 frees nothing yet;
    // the ACK of 5 then frees both. acked_ therefore always marks an unbroken part of the file.
    void slide() {
        bool moved = false;
        while (!window_.empty() && window_.front().acked) {
            acked_ = window_.front().end;
            window_.pop_front();
            moved = true;
        }
        if (moved) {
            progress_.bytes_done = acked_;
            progressed();
            deadline_ = now_ + timing_.answer_ms;
        }
    }

    // File bytes from offset_ on, at least `want` of them unless the file ends first.
    std::optional<std::span<const std::uint8_t>> source(std::size_t want) {
        const std::uint64_t remaining = file_->size() - offset_;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
        // source_ holds the file from source_at_ on, and offset_ lies inside it or at its end.
        const std::size_t have = static_cast<std::size_t>(source_at_ + source_.size() - offset_);
        if (have < want) {
            // Used bytes are dropped and the rest is topped up. With 262144 bytes buffered from 0,
            // offset_ at 260000 and 32768 wanted, the last 2144 bytes stay and reading goes on at
            // 262144.
            source_.erase(source_.begin(),
                          source_.begin() + static_cast<std::ptrdiff_t>(offset_ - source_at_));
            source_at_ = offset_;
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::max<std::size_t>(want, 256 * 1024), remaining - source_.size()));
            const std::size_t old = source_.size();
            source_.resize(old + chunk);
            auto got = file_->read_at(source_at_ + old, std::span(source_).subspan(old));
            if (!got) return std::nullopt;
            source_.resize(old + *got);
            // Happens when the file has become shorter since it was opened; the announced size can
            // no longer be kept.
            if (source_.size() < want) return std::nullopt;
        }
        // May be longer than asked for, and is valid only until the next call, which can move or
        // reallocate the buffer.
        return std::span<const std::uint8_t>(source_).subspan(
            static_cast<std::size_t>(offset_ - source_at_));
    }

    // Packets start at a kilobyte and grow while the line stays clean; each error halves them,
    // so a noisy line gets packets short enough to pass. Streaming always uses the longest.
    std::size_t packet_room() const {
        return link_.streaming ? link_.room() : std::min(link_.room(), room_);
    }
    void line_error() {
        // From 1024 the size falls to 512, 256 and so on, but not below 64.
        room_ = std::max<std::size_t>(room_ / 2, 64);
        clean_ = 0;
    }
    void line_clean() {
        // Sixteen clean packets in a row are needed for each doubling, and the agreed maximum is
        // never passed.
        if (++clean_ >= 16 && room_ < link_.room()) {
            room_ = std::min(room_ * 2, link_.room());
            clean_ = 0;
        }
    }

    // Sends data as far as the window allows or, when streaming, about 64 KB per call, so that the
    // session gets back to its input regularly. It ends the file once all is sent and
    // acknowledged.
    std::optional<Step> pump() {
        if (discard_) return end_file();
        const std::size_t room = packet_room();
        const std::size_t budget = link_.streaming ? 64 * 1024 : SIZE_MAX;
        std::size_t sent = 0;
        while (offset_ < file_->size() && sent < budget &&
               (link_.streaming || window_.size() < link_.window)) {
            // The best case is a run of 94 equal bytes in three characters, a little over 31 bytes
            // for each. Thirty-two per character is enough to fill the packet whatever the data.
            auto bytes = source(room * 32);
            if (!bytes) return cancel(FailureKind::FileError, "cannot read " + file_->name(), seq_);
            data_.clear();
            const std::size_t taken = encode_data(*bytes, data_, room, link_.encode);
            // Advances by what was really encoded, which can be far more or less than room,
            // depending on runs and prefixes.
            offset_ += taken;
            std::vector<std::uint8_t> bytes_out = packet(seq_, 'D', data_);
            emit(bytes_out);
            sent += bytes_out.size();
            if (link_.streaming) {
                // Nobody will acknowledge this packet, so sending it counts as progress.
                acked_ = offset_;
                progress_.bytes_done = offset_;
                progressed();
            } else {
                // The clock starts with the oldest packet out. Restarting it for each later one
                // would delay noticing that the first was lost.
                if (window_.empty()) deadline_ = now_ + timing_.answer_ms;
                window_.push_back({seq_, std::move(bytes_out), offset_});
            }
            seq_ = (seq_ + 1) & 63;
        }
        // An empty file gets here at once, so its Z packet follows without any data packet.
        if (offset_ >= file_->size() && window_.empty()) return end_file();
        return std::nullopt;
    }

    std::optional<Step> on_timeout() {
        if (stage_ == Stage::Data) {
            // Repeats only the oldest unacknowledged packet. The others may have arrived, and as
            // long as this one is missing the window cannot move anyway.
            for (Slot& slot : window_) {
                if (slot.acked) continue;
                if (++slot.tries > timing_.retries)
                    return cancel(FailureKind::RetriesExhausted, "too many retries", seq_);
                line_error();
                emit(slot.bytes);
                break;
            }
            deadline_ = now_ + timing_.answer_ms;
            return std::nullopt;
        }
        if (stage_ == Stage::Init) {
            // The receiver may be started after us: the Send-Init goes on until it answers.
            if (now_ - begun_ >= timing_.start_ms)
                return cancel(FailureKind::Timeout, "the receiver did not start", seq_);
            emit(pending_);
            deadline_ = now_ + timing_.answer_ms;
            return std::nullopt;
        }
        return resend();
    }

    UploadQueue* uploads_;
    Stage stage_ = Stage::Begin;
    InitParams sent_init_;
    std::vector<std::uint8_t> pending_;
    // The number of the packet in pending_, normally one behind seq_.
    unsigned pending_seq_ = 0;
    unsigned seq_ = 0;
    unsigned tries_ = 0;
    std::uint64_t deadline_ = 0;
    std::optional<OutgoingFile> file_;
    std::uint64_t offset_ = 0;
    std::uint64_t acked_ = 0;
    std::deque<Slot> window_;
    std::vector<std::uint8_t> source_;
    std::uint64_t source_at_ = 0;
    std::vector<std::uint8_t> data_;
    bool discard_ = false;
    // Not reset for a new file, because it ends the batch after the current one.
    bool discard_batch_ = false;
    bool refused_ = false;
    std::uint64_t begun_ = 0;
    // The packet size the line has shown it can carry, kept from one file to the next.
    std::size_t room_ = 1024;
    unsigned clean_ = 0;
};

// The receiving side. It answers each packet, holds those that arrive ahead of their turn, and
// opens the target file only when attributes, data or the end of the file arrive.
class Receiver final : public KermitSession {
public:
    explicit Receiver(const SessionOptions& options)
        : KermitSession(options), store_(options.downloads) {}

    bool skips_files() const override { return true; }

    Step step(std::span<const std::uint8_t> input, std::uint64_t now) override {
        if (ended()) return repeat_end();
        begin_step(input, now);
        if (abort_requested_) return abandon(FailureKind::Aborted, "transfer cancelled");
        if (stage_ == Stage::Begin) {
            progressed();
            begun_ = now_;
            stage_ = Stage::Init;
            // The sender opens; a NAK only after a silence. One sent at once would cross its
            // Send-Init and have it sent twice, which a streaming sender takes for an error.
            deadline_ = now_ + timing_.answer_ms;
        }
        if (skip_requested_) {
            skip_requested_ = false;
            if (stage_ == Stage::InFile && !discard_) {
                // The sender is told only once, through tell_discard_; data already on its way is
                // read and dropped.
                discard_ = true;
                tell_discard_ = true;
            }
        }
        read_frames(input);
        for (Frame& frame : frames_) {
            if (!frame.ok) {
                // Noise before the first S packet is expected and gets no answer; the timed NAK
                // below covers a damaged S.
                if (stage_ == Stage::Init) continue;
                // A streaming sender does not keep what it has sent, so the lost packet could not
                // be had again.
                if (link_.streaming)
                    return abandon(FailureKind::ProtocolError, "damaged packet while streaming");
                if (auto end = on_error()) return *end;
                continue;
            }
            note_contact();
            if (frame.type == 'E') {
                if (file_) file_->abandon();
                file_.reset();
                return peer_cancelled(frame);
            }
            // Before the parameters are agreed, only an S packet can be understood; other packets
            // are passed over.
            if (stage_ == Stage::Init) {
                if (frame.type == 'S') on_init(frame);
                continue;
            }
            if (auto end = on_packet(frame)) return *end;
            if (ended()) return {out_, StepState::Finished, 0};
        }
        if (now_ >= deadline_) {
            if (stage_ == Stage::Init) {
                // Number 0 is asked for because that is the number of a sender's first packet. The
                // NAKs go on until the start limit has passed.
                if (now_ - begun_ >= timing_.start_ms)
                    return abandon(FailureKind::Timeout, "the sender did not start");
                nak(0);
            } else {
                if (++tries_ > timing_.retries)
                    return abandon(FailureKind::Timeout, "the sender went silent");
                // Recorded as asked for, so that a damaged packet arriving right after does not
                // cause a second request.
                naked_ = expected_;
                nak(expected_);
            }
        }
        if (stage_ != Stage::Init && stalled()) return abandon(FailureKind::Timeout, "no progress");
        return wait_until(deadline_);
    }

private:
    enum class Stage { Begin, Init, AwaitFile, InFile };

    void nak(unsigned seq) {
        emit(packet(seq, 'N', {}, stage_ == Stage::Init ? 1 : 0));
        deadline_ = now_ + timing_.answer_ms;
    }

    void reply(unsigned seq, std::span<const std::uint8_t> data, int check = 0) {
        // Kept by packet number, so that a repeated packet gets the very same answer, including
        // parameters or a refusal.
        replies_[seq] = packet(seq, 'Y', data, check);
        emit(replies_[seq]);
    }

    void reply(unsigned seq, std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        reply(seq, std::span(bytes, text.size()));
    }

    // Answers the sender's offer with the final choice, so both sides arrive at the same link. The
    // peer's check type is taken over if it is 1 to 3, and otherwise 1 is used.
    void on_init(const Frame& frame) {
        const InitParams got = parse_init(frame.data);
        InitParams ours = our_init();
        ours.chkt = got.chkt >= '1' && got.chkt <= '3' ? got.chkt : '1';
        std::uint8_t eighth = 0;
        // If the sender names a prefix we accept it with Y. If it only offers to use one, we ask
        // for & just on a seven-bit line. In all other cases eighth stays 0 and bytes go
        // unprefixed.
        if (valid_prefix(got.qbin)) {
            eighth = got.qbin;
            ours.qbin = 'Y';
        } else if (got.qbin == 'Y' && options_.parity) {
            eighth = '&';
            ours.qbin = '&';
        } else {
            ours.qbin = got.qbin == 'Y' ? 'Y' : 'N';
        }
        // A blank tells the sender that no repeat prefix is used; it cannot match what the sender
        // offered, so both sides leave it off.
        ours.rept = valid_prefix(got.rept) ? got.rept : ' ';
        // Clears those of the three capabilities that the peer did not offer and leaves our other
        // bits alone.
        ours.capas &= got.capas | ~(capa_long | capa_windows | capa_attributes);
        if (got.capas & capa_windows) ours.window = std::min(ours.window, got.window);
        // Must be built before agree() changes the link: this answer still goes out with the
        // initial terminator and without padding.
        reply(frame.seq, format_init(ours), 1);
        agree(ours, got, ours.chkt - '0', eighth, ours.rept == ' ' ? 0 : ours.rept);
        expected_ = (frame.seq + 1) & 63;
        stage_ = Stage::AwaitFile;
        progressed();
        deadline_ = now_ + timing_.answer_ms;
    }

    // A streaming sender sends in order and repeats nothing, so there is nothing to hold ahead.
    unsigned window() const { return link_.streaming ? 1 : link_.window; }

    std::optional<Step> on_packet(Frame& frame) {
        // The distance modulo 64, so it stays right across the wrap: with 62 expected, packet 1 is
        // 3 ahead. A packet from the past shows up as a distance just below 64.
        const unsigned ahead = (frame.seq - expected_) & 63;
        if (ahead == 0) {
            if (auto end = process(frame, false)) return end;
            // The packet just processed may have closed a gap, so those held behind it are worked
            // off in order. They were answered when they arrived if they carried data, which is
            // what the true argument says.
            while (!ended() && held_[expected_]) {
                Frame next = std::move(*held_[expected_]);
                held_[expected_].reset();
                if (auto end = process(next, true)) return end;
            }
            return std::nullopt;
        }
        if (ahead < window()) {
            if (!held_[frame.seq]) {
                // Ask again for what was skipped on the way here: the packets between the
                // highest one held and this one, which the sender sent before it.
                const unsigned top =
                    ((top_ - expected_) & 63) < window() ? top_ : (expected_ - 1) & 63;
                if (((frame.seq - top) & 63) < window()) {
                    for (unsigned s = (top + 1) & 63; s != frame.seq; s = (s + 1) & 63)
                        if (!held_[s]) nak(s);
                    top_ = frame.seq;
                }
                // Only data is acknowledged early. Other types need processing before the right
                // answer is known, so they are answered when their turn comes.
                if (frame.type == 'D') answer_data(frame.seq);
                held_[frame.seq] = std::move(frame);
            } else if (frame.type == 'D') {
                answer_data(frame.seq);
            }
            return std::nullopt;
        }
        // The packet lies just behind expected_, so it was already handled. It is answered again
        // but not processed, since its data would otherwise be written twice.
        if (ahead >= 64 - std::max(window(), 2u)) {
            // Our answer to it was lost.
            if (!replies_[frame.seq].empty())
                emit(replies_[frame.seq]);
            else
                emit(packet(frame.seq, 'Y', {}));
            return std::nullopt;
        }
        // Anything else ahead of its turn means a gap, which a streaming sender cannot fill.
        // Without streaming the packet is ignored and the time-out asks for the one awaited.
        if (link_.streaming)
            return abandon(FailureKind::ProtocolError, "packet lost while streaming");
        return std::nullopt;
    }

    // While streaming, data normally gets no answer; the single exception is the X that asks the
    // sender to stop. Without streaming every data packet of a discarded file is answered with X,
    // so a lost one does no harm.
    void answer_data(unsigned seq) {
        if (tell_discard_ || (discard_ && link_.streaming == false)) {
            tell_discard_ = false;
            reply(seq, "X");
        } else if (!link_.streaming) {
            reply(seq, std::span<const std::uint8_t>{});
        }
    }

    // A damaged packet: the one awaited is asked for once; the retry limit counts time-outs.
    std::optional<Step> on_error() {
        if (naked_ != expected_) {
            naked_ = expected_;
            nak(expected_);
        }
        return std::nullopt;
    }

    // Handles one packet in its proper order. The number awaited moves on first, so an abandon()
    // from here sends its error packet with the next number. Reaching this point also clears the
    // count of time-outs.
    std::optional<Step> process(Frame& frame, bool answered) {
        expected_ = (frame.seq + 1) & 63;
        tries_ = 0;
        progressed();
        deadline_ = now_ + timing_.answer_ms;
        switch (frame.type) {
            case 'F': {
                // A new header without a Z before it means the previous file was never completed.
                if (file_) file_->abandon();
                file_.reset();
                name_.clear();
                if (!decode_data(frame.data, name_, link_.decode))
                    return abandon(FailureKind::ProtocolError, "malformed file header");
                declared_size_.reset();
                space_needed_ = 0;
                mtime_ = 0;
                text_mode_ = discard_ = tell_discard_ = counted_ = pending_cr_ = false;
                written_ = 0;
                ++progress_.file_number;
                // The name is only remembered here. The file is opened later, when the size and
                // time from the attributes can be passed along.
                const std::string peer_name = text_of(name_);
                progress_.file_name = printable(sanitize_peer_name(peer_name).value_or(peer_name));
                progress_.file_size.reset();
                progress_.bytes_done = 0;
                stage_ = Stage::InFile;
                reply(frame.seq, std::span<const std::uint8_t>{});
                return std::nullopt;
            }
            case 'A': {
                if (stage_ != Stage::InFile) break;
                std::string refusal = read_attributes(frame.data);
                // A further attribute packet for the same file only updates the stored values; the
                // file is not opened twice.
                if (refusal.empty() && !file_ && !discard_) {
                    if (auto end = open()) return end;
                    // open() came back without a file and without ending the transfer, which means
                    // the name was refused.
                    if (!file_) refusal = "N";
                    const std::uint64_t needed = declared_size_.value_or(space_needed_);
                    if (file_ && needed > 0) {
                        // Checked before any data is sent, so that a file too large for the disk
                        // is refused instead of failing halfway. If the store does not know its
                        // free space, the test is left out.
                        if (auto room = file_->space_left(); room && *room < needed) {
                            file_->abandon();
                            file_.reset();
                            refusal = "N1";
                        }
                    }
                }
                if (!refusal.empty()) {
                    skip_file();
                    reply(frame.seq, refusal);
                } else {
                    reply(frame.seq, "Y");
                }
                return std::nullopt;
            }
            case 'D': {
                if (stage_ != Stage::InFile) break;
                if (!answered) answer_data(frame.seq);
                // Senders without attributes get the file opened at their first data packet.
                if (!file_ && !discard_) {
                    if (auto end = open()) return end;
                    if (!file_) {
                        skip_file();
                        // The acknowledgement for this packet has already gone out, so the request
                        // to stop travels with the next one.
                        tell_discard_ = true;
                    }
                }
                if (discard_) return std::nullopt;
                data_.clear();
                if (!decode_data(frame.data, data_, link_.decode))
                    return abandon(FailureKind::ProtocolError, "malformed data packet");
                return write(data_);
            }
            case 'Z': {
                if (stage_ != Stage::InFile) break;
                const bool discard = !frame.data.empty() && frame.data[0] == 'D';
                // An empty file without attributes has not been opened yet; doing it here still
                // creates it.
                if (!discard && !discard_ && !file_) {
                    if (auto end = open()) return end;
                    if (!file_) skip_file();
                }
                if (discard || discard_) {
                    skip_file();
                } else {
                    // A carriage return held back at the end of the last packet has no line feed
                    // coming any more, so it is written as it is.
                    if (pending_cr_) {
                        const std::uint8_t cr = '\r';
                        pending_cr_ = false;
                        if (auto end = put(std::span(&cr, 1))) return end;
                    }
                    // Text is not compared because the line-end conversion makes it shorter than
                    // announced.
                    if (!text_mode_ && declared_size_ && written_ != *declared_size_)
                        return abandon(FailureKind::ProtocolError,
                                       "file ended before its announced size");
                    auto name = file_->commit();
                    if (!name) return abandon(FailureKind::FileError, file_->error());
                    file_.reset();
                    progress_.file_name = *name;
                    progress_.bytes_done = written_;
                    ++progress_.files_completed;
                }
                stage_ = Stage::AwaitFile;
                // Sent only after the commit, so an acknowledged Z means that the file is there
                // under its final name.
                reply(frame.seq, std::span<const std::uint8_t>{});
                return std::nullopt;
            }
            case 'B':
                if (file_) file_->abandon();
                file_.reset();
                reply(frame.seq, std::span<const std::uint8_t>{});
                return finished();
            case 'S':
                // The sender missed our answer to its parameters. The stored one is repeated, so
                // the agreement stays as it was.
                if (!replies_[frame.seq].empty()) emit(replies_[frame.seq]);
                return std::nullopt;
            default:
                break;
        }
        return abandon(FailureKind::ProtocolError, std::string("unexpected packet '") +
                                                       printable(std::string(1, frame.type)) + "'");
    }

    // The attributes a sender gives; a refusal ("N" and the attribute) when one cannot be met.
    std::string read_attributes(std::span<const std::uint8_t> d) {
        std::optional<std::uint64_t> kilobytes;
        for (std::size_t i = 0; i + 1 < d.size();) {
            const char tag = static_cast<char>(d[i]);
            // A length that runs past the packet is cut to what is there. For example, 1$1500 is
            // tag 1, length 4 and the value 1500.
            const std::size_t length = std::min<std::size_t>(unchar(d[i + 1]), d.size() - i - 2);
            const std::string value = text_of(std::span(d).subspan(i + 2, length));
            i += 2 + length;
            std::uint64_t number = 0;
            const bool numeric =
                !value.empty() &&
                std::from_chars(value.data(), value.data() + value.size(), number).ptr ==
                    value.data() + value.size();
            if (tag == '1' && numeric) declared_size_ = number;
            if (tag == '!' && numeric) kilobytes = number;
            if (tag == '"' && !value.empty()) text_mode_ = value[0] == 'A';
            if (tag == '#') mtime_ = parse_date(value);
        }
        // The kilobyte figure is rounded, so it serves only for the space check and never as the
        // exact size.
        if (!declared_size_ && kilobytes) space_needed_ = *kilobytes * 1024;
        return {};
    }

    // Returns nothing both on success and when the name is refused; callers tell the two apart by
    // looking at file_. Resuming is not offered, so a partial file is removed when the download is
    // abandoned.
    std::optional<Step> open() {
        if (!store_) return abandon(FailureKind::FileError, "no download directory");
        auto opened = store_->open({text_of(name_), declared_size_, mtime_, false, false});
        // A refused name skips the file; a local failure (directory, disk) ends the transfer.
        if (auto* refusal = std::get_if<Refusal>(&opened)) {
            if (refusal->name_refused) return std::nullopt;
            return abandon(FailureKind::FileError, refusal->reason);
        }
        file_ = std::move(std::get<std::unique_ptr<IncomingFile>>(opened));
        progress_.file_size = declared_size_;
        return std::nullopt;
    }

    // Can be called several times for one file; counted_ makes sure that it is counted as skipped
    // just once.
    void skip_file() {
        if (file_) file_->abandon();
        file_.reset();
        discard_ = true;
        if (!counted_) {
            counted_ = true;
            ++progress_.files_skipped;
        }
    }

    std::optional<Step> write(std::span<const std::uint8_t> data) {
        if (!text_mode_) return put(data);
        // Text: the line's CRLF becomes LF.
        text_.clear();
        // A carriage return is held back until the next byte shows whether it belongs to a line
        // end, even if that byte comes in the next packet. Followed by anything but a line feed,
        // it is kept.
        for (std::uint8_t c : data) {
            if (pending_cr_) {
                pending_cr_ = false;
                if (c != '\n') text_.push_back('\r');
            }
            if (c == '\r')
                pending_cr_ = true;
            else
                text_.push_back(c);
        }
        return put(text_);
    }

    std::optional<Step> put(std::span<const std::uint8_t> data) {
        // Stops a sender that delivers more than it announced before the excess reaches the disk.
        if (declared_size_ && written_ + data.size() > *declared_size_)
            return abandon(FailureKind::ProtocolError, "file longer than its announced size");
        if (!file_->write(data)) return abandon(FailureKind::FileError, file_->error());
        written_ += data.size();
        progress_.bytes_done = written_;
        return std::nullopt;
    }

    // Gives up the current file first and then tells the peer, so every failing path leaves no
    // open file behind.
    Step abandon(FailureKind kind, std::string text) {  // a copy: it may be the file's error
        if (file_) file_->abandon();
        file_.reset();
        return cancel(kind, text, expected_);
    }

    ReceiveStore* store_;
    Stage stage_ = Stage::Begin;
    std::uint64_t begun_ = 0;
    std::uint64_t deadline_ = 0;
    unsigned expected_ = 0;
    unsigned top_ = 0;     // the highest packet held ahead of expected_
    // 64 is no packet number, so the first damaged packet always leads to a request.
    unsigned naked_ = 64;  // the packet asked for after damage, until it comes
    unsigned tries_ = 0;
    // Packets that arrived early, indexed by number; an empty entry means it is still missing.
    std::array<std::optional<Frame>, 64> held_;
    std::array<std::vector<std::uint8_t>, 64> replies_;
    std::vector<std::uint8_t> name_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> text_;
    std::unique_ptr<IncomingFile> file_;
    std::optional<std::uint64_t> declared_size_;
    std::uint64_t space_needed_ = 0;
    std::int64_t mtime_ = 0;
    std::uint64_t written_ = 0;
    bool text_mode_ = false;
    // Carries over between packets, so a CRLF split across two of them is still recognised.
    bool pending_cr_ = false;
    bool discard_ = false;
    bool tell_discard_ = false;
    bool counted_ = false;
};

}  // namespace

// The options are copied, but the upload queue they point to is not; it must outlive the session.
// The same holds for the download store of a receiver.
std::unique_ptr<Session> make_sender(const SessionOptions& options) {
    return std::make_unique<Sender>(options);
}
std::unique_ptr<Session> make_receiver(const SessionOptions& options) {
    return std::make_unique<Receiver>(options);
}

}  // namespace vexengine::kermit
