// Network ports: "tcp:" and "rfc2217://" against ser2net with a pty behind it,
// and the RFC 2217 wire protocol against a scripted server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "comm/net_line.h"
#include "comm_test_support.h"
#include "ser2net_server.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"

namespace {

using namespace commtest;
using testsupport::freePort;
using testsupport::haveSer2net;
using vexplat::comm::net::parseTarget;
using vexplat::comm::net::Scheme;

constexpr int PORT = 11;
constexpr UINT QUEUE = 32767;
constexpr char IAC = '\xff';

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 99;
    for (char& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Every byte value, then runs of 0xFF (the telnet escape) of every length to 4.
std::string awkwardBytes() {
    std::string out;
    for (int v = 0; v < 256; ++v) out.push_back(static_cast<char>(v));
    for (int run = 1; run <= 4; ++run) out += std::string(run, IAC) + "x";
    return out + pattern(1 << 18);
}

// ser2net serving a pty whose master the test holds.
class Ser2net {
public:
    explicit Ser2net(bool telnet)
        : server_(peer(), telnet ? "telnet(rfc2217),tcp" : "tcp", "9600n81") {}
    ~Ser2net() {
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return !peer_.empty() && server_.ready(); }
    int port() const { return server_.port(); }
    int master() const { return master_; }

private:
    // Opens the master first: ser2net is told the far end's name.
    const std::string& peer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            if (const char* name = ptsname(master_)) peer_ = name;
        return peer_;
    }

    int master_ = -1;
    std::string peer_;
    testsupport::Ser2net server_;
};

class NetworkPort : public ::testing::Test {
protected:
    void SetUp() override { vexplat::resetForTests(); }
    void TearDown() override {
        if (id_ >= 0) CloseComm(id_);
        vexplat::comm::mapPortRate(PORT, 0);
        vexplat::comm::mapPort(PORT, "");
        vexplat::resetForTests();
    }
    void openPort(const std::string& target) {
        vexplat::comm::mapPort(PORT, target);
        id_ = OpenComm(("COM" + std::to_string(PORT)).c_str(), QUEUE, QUEUE);
        ASSERT_GE(id_, 0) << target;
    }
    // Writes `data` through the port while `collect` gathers it at the far end.
    template <typename Collect>
    std::string sendFromPort(const std::string& data, Collect collect) {
        std::string arrived;
        std::size_t offset = 0;
        eventually(
            [&] {
                const std::size_t room = QUEUE - status(id_).cbOutQue;
                const std::size_t chunk = std::min({room, data.size() - offset, std::size_t{8192}});
                if (chunk > 0) {
                    EXPECT_EQ(
                        WriteComm(id_, data.data() + offset, static_cast<std::int16_t>(chunk)),
                        static_cast<std::int16_t>(chunk));
                    offset += chunk;
                }
                arrived += collect();
                return arrived.size() >= data.size();
            },
            20);
        return arrived;
    }
    template <typename Send>
    std::string sendToPort(const std::string& data, Send send) {
        std::string arrived;
        std::size_t offset = 0;
        eventually(
            [&] {
                if (offset < data.size()) offset += send(data.substr(offset, 8192));
                arrived += readAll(id_);
                return arrived.size() >= data.size();
            },
            20);
        return arrived;
    }

    std::int16_t id_ = -1;
};

std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, got);
    return out;
}

std::size_t writeSome(int fd, const std::string& data) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    return wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
}

TEST(NetworkTargets, ParseHostAndPort) {
    struct Case {
        const char* text;
        bool valid;
        Scheme scheme;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"tcp:board:3001", true, Scheme::Raw, "board", "3001"},
        {"rfc2217://192.168.1.5:4000", true, Scheme::Rfc2217, "192.168.1.5", "4000"},
        {"rfc2217://[::1]:65535/", true, Scheme::Rfc2217, "::1", "65535"},
        {"tcp:board", false, Scheme::Raw, "", ""},
        {"tcp::23", false, Scheme::Raw, "", ""},
        {"tcp:h:0", false, Scheme::Raw, "", ""},
        {"tcp:h:65536", false, Scheme::Raw, "", ""},
        {"tcp:h:2x", false, Scheme::Raw, "", ""},
        {"tcp:a:b:23", false, Scheme::Raw, "", ""},
        {"rfc2217://[::1]23", false, Scheme::Raw, "", ""},
        {"telnet://h:23", false, Scheme::Raw, "", ""},
    };
    for (const Case& c : cases) {
        const auto address = parseTarget(c.text);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_FALSE(vexplat::comm::isNetworkTarget(c.text) && address) << c.text;
            continue;
        }
        EXPECT_TRUE(vexplat::comm::isNetworkTarget(c.text));
        EXPECT_EQ(address->scheme, c.scheme) << c.text;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

class Ser2netPort : public NetworkPort, public ::testing::WithParamInterface<bool> {};

TEST_P(Ser2netPort, DataArrivesExactBothWays) {
    if (!haveSer2net()) GTEST_SKIP() << "ser2net is not installed";
    Ser2net server(GetParam());
    ASSERT_TRUE(server.ready());
    openPort((GetParam() ? "rfc2217://127.0.0.1:" : "tcp:127.0.0.1:") +
             std::to_string(server.port()));
    const std::string data = awkwardBytes();
    // Port to pty first: once it arrives, ser2net holds the pty open.
    EXPECT_TRUE(sendFromPort(data, [&] { return drain(server.master()); }) == data);
    EXPECT_TRUE(sendToPort(data, [&](const std::string& s) {
                    return writeSome(server.master(), s);
                }) == data);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ser2netPort, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rfc2217" : "raw"; });

TEST_F(NetworkPort, Rfc2217SettingsReachThePtyBehindSer2net) {
    if (!haveSer2net()) GTEST_SKIP() << "ser2net is not installed";
    Ser2net server(true);
    ASSERT_TRUE(server.ready());
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    struct Case {
        UINT rateCode;
        unsigned rate;
        BYTE byteSize, parity, stopBits;
        bool ctsFlow, xon;
        int kernelStopBits;
        bool oddBit, stickBit;
    };
    // A pty keeps the rate, stop bits, the odd and stick parity bits and the
    // flow flags, but clears PARENB and forces 8 data bits.
    const Case cases[] = {
        {19200, 19200, 7, EVENPARITY, TWOSTOPBITS, true, false, 2, false, false},
        {CBR_115200, 115200, 8, ODDPARITY, ONESTOPBIT, false, true, 1, true, false},
        {CBR_38400, 38400, 7, MARKPARITY, ONESTOPBIT, false, false, 1, true, true},
        {1200, 1200, 8, SPACEPARITY, TWOSTOPBITS, false, false, 2, false, true},
    };
    for (const Case& c : cases) {
        DCB dcb{};
        ASSERT_EQ(GetCommState(id_, &dcb), 0);
        dcb.BaudRate = c.rateCode;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.fOutxCtsFlow = c.ctsFlow;
        dcb.fOutX = c.xon;
        ASSERT_EQ(SetCommState(&dcb), 0);
        std::optional<vexplat::comm::LineSettings> line;
        EXPECT_TRUE(eventually([&] {
            status(id_);  // lets the port read the server's answers
            line = vexplat::comm::readLineSettings(server.master());
            return line && line->rate == c.rate && line->stopBits == c.kernelStopBits &&
                   line->oddBit == c.oddBit && line->stickBit == c.stickBit &&
                   line->rtsCts == c.ctsFlow && line->xonOutput == c.xon;
        })) << c.rate
            << " read back " << (line ? line->rate : 0);
    }
    // The port still carries data after all that.
    EXPECT_EQ(sendFromPort("ok\xff", [&] { return drain(server.master()); }), "ok\xff");
}

TEST_F(NetworkPort, Rfc2217CarriesAMappedRate) {
    if (!haveSer2net()) GTEST_SKIP() << "ser2net is not installed";
    Ser2net server(true);
    ASSERT_TRUE(server.ready());
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    dcb.BaudRate = CBR_115200;
    ASSERT_EQ(SetCommState(&dcb), 0);
    for (unsigned rate : {460800u, 250000u, 115200u}) {
        ASSERT_TRUE(vexplat::comm::mapPortRate(PORT, rate == 115200 ? 0 : rate));
        EXPECT_EQ(vexplat::comm::portRate(PORT), rate);
        std::optional<vexplat::comm::LineSettings> line;
        EXPECT_TRUE(eventually([&] {
            status(id_);
            line = vexplat::comm::readLineSettings(server.master());
            return line && line->rate == rate;
        })) << rate
            << " read back " << (line ? line->rate : 0);
    }
}

TEST_F(NetworkPort, Rfc2217ModemStateFromSer2netDrivesTheLines) {
    if (!haveSer2net()) GTEST_SKIP() << "ser2net is not installed";
    Ser2net server(true);
    ASSERT_TRUE(server.ready());
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    WORD* events = SetCommEventMask(id_, EV_CTS | EV_DSR | EV_RLSD);
    ASSERT_NE(events, nullptr);
    const BYTE& modem = reinterpret_cast<const BYTE*>(events)[MODEM_STATUS_OFFSET];
    // Lines show as on until the server reports; a pty has none, so ser2net
    // reports all of them off. Its report may have come during OpenComm,
    // before there was a mask for the events.
    const bool reportedAtOpen = modem == 0;
    EXPECT_TRUE(eventually([&] {
        status(id_);
        return modem == 0;
    }));
    if (!reportedAtOpen) {
        EXPECT_EQ(GetCommEventMask(id_, 0xFFFF), EV_CTS | EV_DSR | EV_RLSD);
    }
    // A report, not a lost connection:
    EXPECT_EQ(sendFromPort("still here", [&] { return drain(server.master()); }), "still here");
}

// A server the test scripts byte by byte.
class ScriptedServer {
public:
    explicit ScriptedServer(int backlog = 4) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, backlog);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedServer() {
        if (peer_ >= 0) close(peer_);
        close(listener_);
    }
    int port() const { return port_; }
    int listener() const { return listener_; }
    // Waits for the port's connection; false if none comes in `seconds`.
    bool accept(double seconds = 5) {
        pollfd wait{listener_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(seconds * 1000)) != 1) return false;
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    bool acceptNow() {
        if (peer_ < 0) peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    void send(const std::string& data) {
        ASSERT_EQ(::send(peer_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }
    void hangUp() {
        close(peer_);
        peer_ = -1;
    }
    // Gathers what the port sent until `wanted` has appeared in it (the port
    // serviced meanwhile through `id`); true when it did.
    bool expect(std::int16_t id, const std::string& wanted) {
        return eventually([&] {
            status(id);
            heard_ += drain(peer_);
            const auto at = heard_.find(wanted);
            if (at == std::string::npos) return false;
            heard_.erase(0, at + wanted.size());
            return true;
        });
    }
    // The same with no port to service (the client is another thread or program).
    bool expect(const std::string& wanted, double seconds = 10) {
        return eventually(
            [&] {
                heard_ += drain(peer_);
                const auto at = heard_.find(wanted);
                if (at == std::string::npos) return false;
                heard_.erase(0, at + wanted.size());
                return true;
            },
            seconds);
    }
    std::string heard() {
        heard_ += drain(peer_);
        return std::exchange(heard_, {});
    }
    std::string heard(std::int16_t id) {
        status(id);
        heard_ += drain(peer_);
        return std::exchange(heard_, {});
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    int port_ = 0;
    std::string heard_;
};

std::string command(int code, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        escaped.push_back(c);
        if (c == IAC) escaped.push_back(IAC);
    }
    return bytes({255, 250, 44, code}) + escaped + bytes({255, 240});
}

TEST_F(NetworkPort, Rfc2217CommandsOnTheWire) {
    ScriptedServer server;
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(server.expect(id_, bytes({255, 251, 44})));  // WILL COM-PORT-OPTION
    // Data waits for the server's word on the option, so the settings go first.
    ASSERT_EQ(WriteComm(id_, "a\xff", 2), 2);
    EXPECT_EQ(server.heard(id_).find('a'), std::string::npos);
    server.send(bytes({255, 253, 44, 255, 253, 0, 255, 251, 0, 255, 251, 1}));
    EXPECT_TRUE(server.expect(id_, command(1, bytes({0, 0, 0x25, 0x80})) + command(2, "\x08") +
                                       command(3, "\x01") + command(4, "\x01")));
    EXPECT_TRUE(server.expect(id_, bytes({255, 254, 1})));  // DONT ECHO: refused, answered once
    EXPECT_TRUE(server.expect(id_, bytes({'a', 255, 255})));

    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    dcb.BaudRate = CBR_57600;
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsflow = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    EXPECT_TRUE(server.expect(id_, command(1, bytes({0, 0, 0xE1, 0x00})) + command(2, "\x07") +
                                       command(3, "\x04") + command(4, "\x02") +
                                       command(5, "\x03") + command(5, "\x10")));
    struct Step {
        const char* what;
        void (*act)(std::int16_t);
        int control;  // SET-CONTROL value, or PURGE-DATA value + 100
    };
    const Step steps[] = {
        {"CLRDTR", [](std::int16_t id) { EscapeCommFunction(id, CLRDTR); }, 9},
        {"SETDTR", [](std::int16_t id) { EscapeCommFunction(id, SETDTR); }, 8},
        {"break on", [](std::int16_t id) { SetCommBreak(id); }, 5},
        {"break off", [](std::int16_t id) { ClearCommBreak(id); }, 6},
        {"purge receive", [](std::int16_t id) { FlushComm(id, 1); }, 101},
        {"purge transmit", [](std::int16_t id) { FlushComm(id, 0); }, 102},
    };
    for (const Step& step : steps) {
        step.act(id_);
        const std::string wanted = step.control > 100
                                       ? command(12, std::string(1, char(step.control - 100)))
                                       : command(5, std::string(1, char(step.control)));
        EXPECT_TRUE(server.expect(id_, wanted)) << step.what;
    }
    // RTS is the remote's under RTS flow control; without it, it is ours.
    dcb.fRtsflow = 0;
    ASSERT_EQ(SetCommState(&dcb), 0);
    EscapeCommFunction(id_, CLRRTS);
    EXPECT_TRUE(server.expect(id_, command(5, "\x0c")));
}

std::string rateBytes(unsigned rate) {
    return bytes(
        {int(rate >> 24), int(rate >> 16 & 0xFF), int(rate >> 8 & 0xFF), int(rate & 0xFF)});
}

// The server answers SET-BAUDRATE with the rate it set: the port runs at that.
TEST_F(NetworkPort, Rfc2217TheRateIsTheOneTheServerSet) {
    ScriptedServer server;
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(server.accept());
    server.send(bytes({255, 253, 44}));
    EXPECT_TRUE(server.expect(id_, command(1, rateBytes(9600))));
    server.send(command(101, rateBytes(9600)));
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    struct Case {
        UINT code;
        unsigned asked, answered;
    };
    const Case cases[] = {
        {CBR_57600, 57600, 57600}, {CBR_115200, 115200, 38400}, {CBR_38400, 38400, 38400}};
    for (const Case& c : cases) {
        dcb.BaudRate = c.code;
        ASSERT_EQ(SetCommState(&dcb), 0);
        EXPECT_TRUE(server.expect(id_, command(1, rateBytes(c.asked)))) << c.asked;
        server.send(command(101, rateBytes(c.answered)));
        EXPECT_TRUE(eventually([&] {
            status(id_);
            return vexplat::comm::portRate(PORT) == c.answered;
        })) << c.asked
            << " answered " << c.answered << ", shown " << vexplat::comm::portRate(PORT);
    }
    // Two requests in flight: the first answer is not the line's rate for long.
    dcb.BaudRate = CBR_57600;
    ASSERT_EQ(SetCommState(&dcb), 0);
    ASSERT_TRUE(vexplat::comm::mapPortRate(PORT, 460800));
    EXPECT_TRUE(server.expect(id_, command(1, rateBytes(460800))));
    server.send(command(101, rateBytes(57600)));
    server.send(command(101, rateBytes(230400)));
    EXPECT_TRUE(eventually([&] {
        status(id_);
        return vexplat::comm::portRate(PORT) == 230400;
    })) << vexplat::comm::portRate(PORT);
}

// The server answers each SET-* with the value it set: a change of data
// size, parity, stop size or flow it does not take fails SetCommState, and
// the line's settings before it are sent again.
TEST_F(NetworkPort, Rfc2217ASettingTheServerDoesNotSetFailsTheChange) {
    ScriptedServer server;
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(server.accept());
    server.send(bytes({255, 253, 44}));
    EXPECT_TRUE(server.expect(id_, command(1, rateBytes(9600)) + command(2, "\x08")));
    const std::string before =
        command(2, "\x08") + command(3, "\x01") + command(4, "\x01") + command(5, "\x01");
    struct Case {
        const char* what;
        BYTE byteSize, parity, stopBits;
        bool ctsFlow;
        std::string asked;    // SET-DATASIZE .. SET-CONTROL (outgoing flow)
        std::string answers;  // the server's
        bool taken;
    };
    const std::string asked7E2 =
        command(2, "\x07") + command(3, "\x03") + command(4, "\x02") + command(5, "\x01");
    const std::string askedHardware =
        command(2, "\x08") + command(3, "\x01") + command(4, "\x01") + command(5, "\x03");
    auto answer = [](const std::string& asked, int code, char value) {
        std::string out = asked;
        for (std::size_t at = 0; (at = out.find(bytes({255, 250, 44}), at)) != std::string::npos;
             at += 4) {
            out[at + 3] = static_cast<char>(out[at + 3] + 100);
            if (out[at + 3] == char(code + 100)) out[at + 4] = value;
        }
        return out;
    };
    const Case cases[] = {
        {"all taken", 7, EVENPARITY, TWOSTOPBITS, false, asked7E2, answer(asked7E2, 0, 0), true},
        {"data size", 7, EVENPARITY, TWOSTOPBITS, false, asked7E2, answer(asked7E2, 2, 8), false},
        {"parity", 7, EVENPARITY, TWOSTOPBITS, false, asked7E2, answer(asked7E2, 3, 1), false},
        {"stop size", 7, EVENPARITY, TWOSTOPBITS, false, asked7E2, answer(asked7E2, 4, 1), false},
        {"flow", 8, NOPARITY, ONESTOPBIT, true, askedHardware, answer(askedHardware, 5, 1), false},
    };
    for (const Case& c : cases) {
        DCB dcb{};
        ASSERT_EQ(GetCommState(id_, &dcb), 0);
        const DCB kept = dcb;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.fOutxCtsFlow = c.ctsFlow;
        // The answers wait in the socket: SetCommState reads them.
        std::thread answering([&] {
            if (server.expect(c.asked)) server.send(c.answers);
        });
        const std::int16_t result = SetCommState(&dcb);
        answering.join();
        EXPECT_EQ(result, c.taken ? 0 : IE_BAUDRATE) << c.what;
        DCB now{};
        ASSERT_EQ(GetCommState(id_, &now), 0);
        EXPECT_EQ(now.ByteSize, c.taken ? c.byteSize : kept.ByteSize) << c.what;
        if (!c.taken) {
            EXPECT_TRUE(server.expect(id_, before)) << c.what << ": the settings before, again";
        } else {
            // Back to 8N1 for the next case.
            dcb = kept;
            std::thread again([&] {
                if (server.expect(before)) server.send(answer(before, 0, 0));
            });
            EXPECT_EQ(SetCommState(&dcb), 0);
            again.join();
        }
    }
}

// Settings made as the port opens (the control configures it right after
// OpenComm) wait for the server's word on the option and are checked too.
TEST_F(NetworkPort, Rfc2217SettingsRightAfterTheOpenAreCheckedToo) {
    ScriptedServer server;
    std::thread serving([&] {
        if (!server.accept()) return;
        server.send(bytes({255, 253, 44}));
        if (server.expect(command(2, "\x07") + command(3, "\x01") + command(4, "\x01") +
                          command(5, "\x01")))
            server.send(command(102, "\x08") + command(103, "\x01") + command(104, "\x01") +
                        command(105, "\x01"));
    });
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    DCB dcb{};
    ASSERT_EQ(GetCommState(id_, &dcb), 0);
    dcb.ByteSize = 7;
    EXPECT_EQ(SetCommState(&dcb), IE_BAUDRATE);
    serving.join();
}

// vexlinkx's line: a rate the server does not set is a failure, said as such.
TEST(NetworkLine, ARefusedConnectionSaysSo) {
    for (const char* scheme : {"tcp:127.0.0.1:", "rfc2217://127.0.0.1:"}) {
        std::string error;
        const std::string target = scheme + std::to_string(freePort());
        EXPECT_EQ(vexplat::comm::net::openNetworkLine(target, &error, 5000), -1) << target;
        EXPECT_NE(error.find(std::strerror(ECONNREFUSED)), std::string::npos) << error;
    }
}

TEST(NetworkLine, ARateTheServerDoesNotSetFailsTheOpen) {
    struct Case {
        const char* what;
        std::string answer;  // to the greeting and SET-BAUDRATE 460800
        bool opens;
        const char* said;
    };
    const Case cases[] = {
        {"set as asked", command(101, rateBytes(460800)), true, ""},
        {"another rate", command(101, rateBytes(115200)), false,
         "the server set the rate 115200, not 460800"},
        {"option refused", "", false, "takes no line settings"},
        {"no answer", "", false, "did not answer for the rate 460800"},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        const std::string target = "rfc2217://127.0.0.1:" + std::to_string(server.port());
        std::string error;
        bool refused = false;
        int fd = -2;
        std::thread opener([&] {
            fd = vexplat::comm::net::openNetworkLine(target, &error, 1500, 460800, &refused);
        });
        EXPECT_TRUE(server.accept()) << c.what;
        // The request waits for the server's word on the option.
        EXPECT_TRUE(server.expect(bytes({255, 251, 44}))) << c.what;
        EXPECT_EQ(server.heard().find(bytes({255, 250, 44})), std::string::npos) << c.what;
        const bool refuse = std::string(c.what) == "option refused";
        server.send(bytes({255, refuse ? 254 : 253, 44}));
        if (!refuse) {
            EXPECT_TRUE(server.expect(command(1, rateBytes(460800)))) << c.what;
        }
        server.send(c.answer);
        opener.join();
        EXPECT_EQ(fd >= 0, c.opens) << c.what;
        EXPECT_EQ(refused, !c.opens) << c.what;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
        if (fd >= 0) {
            // The line carries data after the answer.
            ASSERT_EQ(write(fd, "ok", 2), 2);
            EXPECT_TRUE(server.expect("ok")) << c.what;
            close(fd);
        }
    }
}

TEST_F(NetworkPort, Rfc2217NotificationsBecomeLinesEventsAndErrors) {
    ScriptedServer server;
    openPort("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(server.accept());
    WORD* events = SetCommEventMask(id_, 0x3FFF);
    const BYTE& modem = reinterpret_cast<const BYTE*>(events)[MODEM_STATUS_OFFSET];
    server.send(bytes({255, 253, 44}));
    struct Case {
        const char* what;
        std::string sent;
        BYTE modem;
        WORD events;
        WORD errors;
    };
    const Case cases[] = {
        {"CD drops", command(107, "\x30"), MS_CTS_ON | MS_DSR_ON, EV_RLSD, 0},
        // 0xFF inside the value comes doubled.
        {"all on with deltas, escaped", command(107, "\xff"),
         MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, EV_RLSD | EV_RLSDS | EV_RING, 0},
        {"ring ends, CTS drops", command(107, "\xa0"), MS_DSR_ON | MS_RLSD_ON, EV_RINGTE | EV_CTS,
         0},
        {"line errors", command(106, "\x1e"), MS_DSR_ON | MS_RLSD_ON, EV_ERR | EV_BREAK,
         CE_BREAK | CE_FRAME | CE_RXPARITY | CE_OVERRUN},
    };
    for (const Case& c : cases) {
        GetCommEventMask(id_, 0xFFFF);
        server.send(c.sent);
        WORD errors = 0;
        EXPECT_TRUE(eventually([&] {
            WORD now = 0;
            status(id_, &now);
            errors |= now;
            return modem == c.modem && (GetCommEventMask(id_, 0) & c.events) == c.events &&
                   errors == c.errors;
        })) << c.what;
    }
    // Data with escaped 0xFF and a notification in between.
    server.send("x" + std::string(2, IAC) + command(107, "\xb0") + "y" + std::string(4, IAC));
    EXPECT_TRUE(eventually([&] { return status(id_).cbInQue >= 4; }));
    EXPECT_EQ(readAll(id_), "x\xffy\xff\xff");
}

TEST_F(NetworkPort, ALostConnectionIsAnUnpluggedLine) {
    ScriptedServer server;
    openPort("tcp:127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(server.accept());
    WORD* events = SetCommEventMask(id_, EV_CTS | EV_DSR | EV_RLSD);
    const BYTE& modem = reinterpret_cast<const BYTE*>(events)[MODEM_STATUS_OFFSET];
    EXPECT_EQ(modem, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    server.hangUp();
    EXPECT_TRUE(eventually([&] {
        status(id_);
        return modem == 0;
    }));
    EXPECT_EQ(GetCommEventMask(id_, 0xFFFF), EV_CTS | EV_DSR | EV_RLSD);
    EXPECT_LT(WriteComm(id_, "x", 1), 0);
    WORD flags = 0;
    status(id_, &flags);
    EXPECT_EQ(flags & CE_RLSDTO, CE_RLSDTO);
    // It stays down: the line does not flap back on the re-checks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        vexplat::pumpOnce(10);
        status(id_);
    }
    EXPECT_EQ(modem, 0);
    EXPECT_EQ(GetCommEventMask(id_, 0xFFFF), 0);
}

TEST_F(NetworkPort, AHostNameIsLookedUpAsideAndItsAddressesTried) {
    // "localhost" may give ::1 first, where nothing listens: refused, the
    // port goes on to 127.0.0.1.
    ScriptedServer server;
    openPort("tcp:localhost:" + std::to_string(server.port()));
    ASSERT_EQ(WriteComm(id_, "named", 5), 5);
    EXPECT_TRUE(eventually([&] {
        vexplat::pumpOnce(10);
        return server.acceptNow();
    }));
    EXPECT_TRUE(server.expect(id_, "named"));
}

TEST_F(NetworkPort, OpeningDoesNotWaitForTheConnection) {
    // A listener whose queue is full drops new connection requests, so the
    // port's connection stays unfinished until the test makes room.
    ScriptedServer server(0);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    openPort("tcp:127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(WriteComm(id_, "hello", 5), 5);
    EXPECT_EQ(status(id_).cbOutQue, 5u);  // waits in the transmit queue
    close(::accept(server.listener(), nullptr, nullptr));
    close(filler);
    ASSERT_TRUE(server.accept(10));
    EXPECT_TRUE(server.expect(id_, "hello"));
    EXPECT_EQ(status(id_).cbOutQue, 0u);
}

}  // namespace

namespace {

bool haveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits for `pid` at most `seconds`, then kills it; its exit status or -1.
int finish(pid_t pid, double seconds) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// vexlinkx's --device on a network target: a ZModem send to lrzsz's rz on the
// pty behind ser2net, raw and through RFC 2217.
class NetworkLrzszPeer : public ::testing::TestWithParam<bool> {};

TEST_P(NetworkLrzszPeer, VexlinkxSendsThroughSer2net) {
    if (!haveSer2net() || !haveProgram("rz")) GTEST_SKIP() << "needs ser2net and lrzsz";
    Ser2net server(GetParam());
    ASSERT_TRUE(server.ready());
    char dir[] = "/tmp/vexnetzXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string directory = dir;
    mkdir((directory + "/in").c_str(), 0700);
    const std::string file = directory + "/data.bin";
    const std::string content = awkwardBytes();
    std::ofstream(file, std::ios::binary) << content;

    fcntl(server.master(), F_SETFL, fcntl(server.master(), F_GETFL) & ~O_NONBLOCK);
    const pid_t receiver = fork();
    if (receiver == 0) {
        dup2(server.master(), 0);
        dup2(server.master(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir((directory + "/in").c_str()) != 0) _exit(126);
        execlp("rz", "rz", "-q", "-b", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string target =
        (GetParam() ? "rfc2217://127.0.0.1:" : "tcp:127.0.0.1:") + std::to_string(server.port());
    const pid_t sender = fork();
    if (sender == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(VEXLINK_TEST_VEXLINKX, "vexlinkx", "--device", target.c_str(), "--send", "--protocol",
              "zmodem", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(finish(sender, 30), 0);
    EXPECT_EQ(finish(receiver, 10), 0);
    std::ifstream got(directory + "/in/data.bin", std::ios::binary);
    const std::string received((std::istreambuf_iterator<char>(got)), {});
    EXPECT_TRUE(received == content) << received.size() << " of " << content.size() << " bytes";
    std::system(("rm -rf " + directory).c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, NetworkLrzszPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rfc2217" : "raw"; });

// vexlinkx --baud on a server that sets another rate: said, and a usage error.
TEST(NetworkLine, VexlinkxSaysTheServerChangedTheRate) {
    ScriptedServer server;
    const std::string target = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(said[1], 2);
        execl(VEXLINK_TEST_VEXLINKX, "vexlinkx", "--device", target.c_str(), "--baud", "460800",
              "--receive", "--protocol", "zmodem", "--dir", "/tmp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(said[1]);
    EXPECT_TRUE(server.accept(10));
    server.send(bytes({255, 253, 44}));
    EXPECT_TRUE(server.expect(command(1, rateBytes(460800))));
    server.send(command(101, rateBytes(115200)));
    EXPECT_EQ(finish(pid, 30), 2);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(said[0]);
    EXPECT_NE(text.find("the server set the rate 115200, not 460800"), std::string::npos) << text;
}
}  // namespace
