#include "transfer_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vexplat/engine_channel.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace controltest {
namespace {

namespace wire = vexplat::engine;

// ---- the fake engine, in the child ----

struct FakeEngine {
    int fd = wire::ENGINE_CHANNEL_FD;
    FILE* log = nullptr;

    bool Call(wire::Call call, std::uint16_t code, std::int32_t value, const void* payload,
              std::size_t length, std::vector<std::uint8_t>& answer) {
        std::vector<std::uint8_t> request(sizeof(wire::RequestHeader) + length);
        const wire::RequestHeader header{static_cast<std::uint8_t>(call), 0, code, value};
        std::memcpy(request.data(), &header, sizeof header);
        if (length > 0) std::memcpy(request.data() + sizeof header, payload, length);
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
        answer.resize(sizeof(wire::AnswerHeader) + wire::ENGINE_DATAGRAM_MAX);
        const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
        if (got < static_cast<ssize_t>(sizeof(wire::AnswerHeader))) return false;
        answer.resize(static_cast<std::size_t>(got));
        return true;
    }
    static wire::AnswerHeader Header(const std::vector<std::uint8_t>& answer) {
        wire::AnswerHeader header{};
        std::memcpy(&header, answer.data(), sizeof header);
        return header;
    }
    void Log(const std::string& line) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    }

    bool Step(const std::string& step) {
        std::vector<std::uint8_t> answer;
        const char kind = step.empty() ? ' ' : step[0];
        const std::string rest = step.size() > 2 ? step.substr(2) : "";
        switch (kind) {
            case 'q':
            case 'r': {
                std::istringstream in(rest);
                int code = 0;
                long value = 0;
                in >> code >> value;
                if (!Call(wire::Call::Transfer, static_cast<std::uint16_t>(code),
                          static_cast<std::int32_t>(value), nullptr, 0, answer))
                    return false;
                if (kind == 'q') Log(std::to_string(Header(answer).result));
                return true;
            }
            case 'n': {
                const std::size_t bar = rest.find('|');
                const std::string source = rest.substr(0, bar);
                const std::string dest = bar == std::string::npos ? "" : rest.substr(bar + 1);
                wire::NameFields names{};
                // Over-long names go unterminated, as a careless engine might send them.
                std::memcpy(names.source, source.data(),
                            std::min(source.size(), sizeof names.source));
                std::memcpy(names.dest, dest.data(), std::min(dest.size(), sizeof names.dest));
                if (!Call(wire::Call::Transfer, 9, 0, &names, sizeof names, answer)) return false;
                wire::NameFields chosen{};
                std::memcpy(&chosen, answer.data() + sizeof(wire::AnswerHeader), sizeof chosen);
                Log(std::string(wire::FieldName(chosen.source)) + "|" +
                    std::string(wire::FieldName(chosen.dest)));
                return true;
            }
            case 't':
                return Call(wire::Call::Transfer, 8, 0, rest.data(), rest.size(), answer);
            case 'p': {
                // "p KIND STYLE TEXT": a line for the status dialog.
                std::istringstream in(rest);
                int kind = 0, style = 0;
                in >> kind >> style;
                std::string text;
                std::getline(in >> std::ws, text);
                return Call(wire::Call::Progress, static_cast<std::uint16_t>(kind), style,
                            text.data(), text.size(), answer);
            }
            case 'i':
                if (!Call(wire::Call::ComInput, 0, std::atoi(rest.c_str()), nullptr, 0, answer))
                    return false;
                Log(std::string(answer.begin() + sizeof(wire::AnswerHeader), answer.end()));
                return true;
            case 'I': {
                // "I MS N": COMINPUT of up to N bytes, waiting up to MS for them.
                std::istringstream in(rest);
                int wait = 0, count = 0;
                in >> wait >> count;
                const auto start = std::chrono::steady_clock::now();
                if (!Call(wire::Call::ComInput, static_cast<std::uint16_t>(wait), count, nullptr, 0,
                          answer))
                    return false;
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                const std::string bytes(answer.begin() + sizeof(wire::AnswerHeader), answer.end());
                Log(!bytes.empty()           ? bytes
                    : waited.count() >= wait ? "none after the wait"
                                             : "none at once");
                return true;
            }
            case 'D': {
                // "D MS N": as I, but the engine dies a second into the wait.
                std::istringstream in(rest);
                int wait = 0, count = 0;
                in >> wait >> count;
                alarm(1);
                Call(wire::Call::ComInput, static_cast<std::uint16_t>(wait), count, nullptr, 0,
                     answer);
                return false;
            }
            case 'o': {
                if (!Call(wire::Call::ComOutput, 0, 0, rest.data(), rest.size(), answer))
                    return false;
                const wire::AnswerHeader header = Header(answer);
                Log(std::to_string(header.result) + "/" + std::to_string(header.accepted));
                return true;
            }
            case 'O': {
                // "O MS N": COMOUTPUT of N bytes (PatternByte(0..N-1)), waiting up to MS.
                std::istringstream in(rest);
                int wait = 0, count = 0;
                in >> wait >> count;
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(i);
                if (!Call(wire::Call::ComOutput, static_cast<std::uint16_t>(wait), 0, bytes.data(),
                          bytes.size(), answer))
                    return false;
                const wire::AnswerHeader header = Header(answer);
                Log(std::to_string(header.result) + "/" + std::to_string(header.accepted));
                return true;
            }
            case 'a':
                for (int tries = 0; tries < 2000; ++tries) {
                    if (!Call(wire::Call::Transfer, 11, 0, nullptr, 0, answer)) return false;
                    if (Header(answer).result == 1) return true;
                    usleep(5000);
                }
                return false;
            case 'w':
                usleep(static_cast<useconds_t>(std::atoi(rest.c_str()) * 1000));
                return true;
            case 'g': {
                // Garbage on the channel: a datagram too short to be a call, or one naming no call.
                wire::RequestHeader header{0x7F, 0, 0, 0};
                const std::size_t size = rest == "short" ? 2 : sizeof header;
                if (send(fd, &header, size, MSG_NOSIGNAL) < 0) return false;
                answer.resize(sizeof(wire::AnswerHeader));
                Log(recv(fd, answer.data(), answer.size(), 0) > 0 ? "answered" : "hung up");
                return false;
            }
            case 'k':
                kill(getpid(), SIGKILL);
                return false;
            case 'h':
                for (;;) pause();
            default:
                return false;
        }
    }
};

// Runs before main when this program was started as the engine.
const bool fakeEngineRan = [] {
    const char* script = std::getenv("VEXLINK_FAKE_ENGINE");
    if (script == nullptr) return false;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(wire::ENGINE_CHANNEL_FD, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
    FakeEngine engine;
    const char* logPath = std::getenv("VEXLINK_FAKE_ENGINE_LOG");
    engine.log = std::fopen(logPath != nullptr ? logPath : "/dev/null", "a");
    std::string steps(script);
    std::size_t start = 0;
    while (start <= steps.size()) {
        const std::size_t end = std::min(steps.find(';', start), steps.size());
        const std::string step = steps.substr(start, end - start);
        if (step == "x" || !engine.Step(step)) break;
        start = end + 1;
    }
    _exit(0);
}();

// ---- the host side ----

constexpr const char* TRANSFER_CLASS = "TransferTestWindow";
bool forwarding = false;
HostEntry savedFireEvent = nullptr;
HostEntry savedDestroyString = nullptr;

LRESULT ForwardToControl(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!forwarding || window != host().window)
        return DefWindowProc(window, message, wParam, lParam);
    return module().procedure(CONTROL, window, message, wParam, lParam);
}

LRESULT FireEvent(HCTL, WORD, void*) {
    const ControlInstance& record = host().record;
    std::string message;
    if (record.XferMessage != 0 && record.XferMessage <= host().strings.size()) {
        message = host().strings.at(record.XferMessage - 1);
    }
    TransferTest::events.push_back({record.CommEvent, record.XferStatus, message});
    if (TransferTest::onComm) TransferTest::onComm();
    return 0;
}
void DestroyString(HSZ) {}

HostEntry& Slot(WORD slot) { return const_cast<HostEntry*>(HostFunctionTable())[slot / 4]; }

std::string SelfPath() {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return std::string(self, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

std::vector<TransferEvent> TransferTest::events;
std::function<void()> TransferTest::onComm;

void TransferTest::SetUp() {
    ControlTest::SetUp();
    savedFireEvent = Slot(SLOT_FIRE_EVENT);
    savedDestroyString = Slot(SLOT_DESTROY_STRING);
    Slot(SLOT_FIRE_EVENT) = reinterpret_cast<HostEntry>(FireEvent);
    Slot(SLOT_DESTROY_STRING) = reinterpret_cast<HostEntry>(DestroyString);
    DestroyWindow(window_);
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = ForwardToControl;
    windowClass.lpszClassName = TRANSFER_CLASS;
    RegisterClass(&windowClass);
    window_ = CreateWindow(TRANSFER_CLASS, "", 0, 0, 0, 200, 100, 0, 0, 0, nullptr);
    ASSERT_NE(window_, 0);
    host().window = window_;
    forwarding = true;
    events.clear();
    onComm = nullptr;

    char pattern[] = "/tmp/vexlink-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    logPath_ = directory_ + "/engine.log";
    setenv("VEXLINK_FAKE_ENGINE_LOG", logPath_.c_str(), 1);
    setenv("VEXLINK_ENGINE", SelfPath().c_str(), 1);
    Create();
}

void TransferTest::TearDown() {
    onComm = nullptr;
    if (record().TransferDirection != 0) RunToEnd(2'000);
    ControlTest::TearDown();
    window_ = 0;
    forwarding = false;
    Slot(SLOT_FIRE_EVENT) = savedFireEvent;
    Slot(SLOT_DESTROY_STRING) = savedDestroyString;
    unsetenv("VEXLINK_FAKE_ENGINE");
    unsetenv("VEXLINK_FAKE_ENGINE_LOG");
    unsetenv("VEXLINK_ENGINE");
    unsetenv("VEXLINK_ENGINE_SILENCE_MS");
    // An engine the control abandoned may only now be starting, and open its log in the
    // directory as it goes: again until the directory is gone.
    std::error_code failed;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::remove_all(directory_, failed) == static_cast<std::uintmax_t>(-1) &&
           std::chrono::steady_clock::now() < until)
        vexplat::pumpOnce(10);
    EXPECT_FALSE(failed) << directory_ << ": " << failed.message();
}

void TransferTest::Script(const std::string& steps) {
    setenv("VEXLINK_FAKE_ENGINE", steps.c_str(), 1);
}

bool TransferTest::RunToEnd(int limitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        vexplat::pumpOnce(10);
        if (record().TransferDirection == 0) return true;
    }
    return false;
}

std::vector<std::string> TransferTest::EngineLog() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::int16_t> TransferTest::Statuses() const {
    std::vector<std::int16_t> statuses;
    for (const TransferEvent& event : events) {
        if (event.code == 100) statuses.push_back(event.status);
    }
    return statuses;
}

std::string TransferTest::Message() const {
    const HSZ message = host().record.XferMessage;
    return message != 0 ? host().strings.at(message - 1) : "";
}

int TransferTest::Zombies() {
    int zombies = 0;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        if (state == "Z" && parent == self) ++zombies;
    }
    return zombies;
}

}  // namespace controltest
