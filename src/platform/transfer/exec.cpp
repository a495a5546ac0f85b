// WinExec, which here starts only one kind of program: the transfer engine of
// a loaded control module, and the host side of the engine's channel.
//
// The control names its engine as its own module path with the last five
// characters replaced by "X.DLL". That name is never run: it selects the
// module, and the module's installation gives the program (vexlinkx in the
// installed bin/ directory, found from the module's own directory by a path
// fixed when the project is configured; or VEXLINK_ENGINE). The program is started with
// posix_spawn and an argument vector, never through a shell or a search
// path, so no character of any path can start anything else.
//
// Each engine gets a socket pair of its own (vexplat/engine_channel.h). Its
// calls are served on the UI thread from the message loop, for the window
// named on its command line only. An engine whose channel hangs up, or that
// stays silent for ENGINE_SILENCE_MS while the control is not busy with one of
// its calls, ends its transfer as aborted (request 13 on its behalf) and is
// killed and reaped. A COMINPUT that finds no bytes may ask to wait: it is
// answered when the port next moves bytes or when its wait ends, so an engine
// waits on the port as on a descriptor of its own instead of polling it. A
// COMOUTPUT that asks to wait hands its bytes on as the transmit queue makes
// room and is answered once all are gone (or bytes wait to be read, or its wait
// ends): the engine offers no byte twice.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/port_activity.h"
#include "transfer/transfer_progress.h"
#include "vexplat/comm.h"
#include "vexplat/engine_channel.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

extern char** environ;

namespace vexplat {
namespace {

using namespace vexplat::engine;
using ComInputFn = std::int16_t (*)(HWND, void*, WORD);
using ComOutputFn = std::int16_t (*)(HWND, const void*, WORD);

// WinExec's error answers, as the original loader numbered them.
constexpr UINT EXEC_OUT_OF_MEMORY = 0;
constexpr UINT EXEC_FILE_NOT_FOUND = 2;
constexpr UINT EXEC_PATH_NOT_FOUND = 3;
constexpr UINT EXEC_ACCESS_DENIED = 5;
constexpr UINT EXEC_INSUFFICIENT_MEMORY = 8;
constexpr UINT EXEC_INVALID_PROGRAM = 11;
constexpr UINT FIRST_ENGINE = 33;

constexpr const char* ENGINE_SUFFIX = "X.DLL";
constexpr std::size_t ENGINE_SUFFIX_LENGTH = 5;
constexpr const char* TRANSFER_MESSAGE = "TarnwellTransfer";

// An engine polls the port many times a second while a transfer runs; a
// minute without a call, while none of its calls is being served, is a hang.
// VEXLINK_ENGINE_SILENCE_MS sets another limit.
constexpr std::int64_t ENGINE_SILENCE_MS = 60'000;
// After its transfer has ended, the time an engine has to exit by itself.
constexpr std::int64_t ENGINE_GRACE_MS = 5'000;
constexpr std::int64_t WATCHDOG_PERIOD_MS = 250;

constexpr WPARAM QUERY_STATUS_DIALOG = 1;
constexpr WPARAM QUERY_COMM_ID = 2;
constexpr WPARAM REPORT_ABORTED = 13;
constexpr WPARAM QUERY_ABORT_TRANSFER = 11;
constexpr WPARAM QUERY_OUT_BUFFER_SIZE = 16;
constexpr WPARAM QUERY_ABORT_FILE = 19;
constexpr WPARAM REPORT_ERRORS = 20;
constexpr WPARAM REPORT_TEXT = 8;
constexpr WPARAM NEXT_FILE = 9;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Engine {
    UINT id = 0;
    pid_t pid = -1;
    int channel = -1;
    int watchdog = -1;
    HWND window = 0;
    void* module = nullptr;  // a loader reference, so the entry points stay mapped
    ComInputFn comInput = nullptr;
    ComOutputFn comOutput = nullptr;
    std::int64_t lastHeard = 0;
    int serving = 0;  // calls of this engine now being served (they may pump)
    bool released = false;
    bool finishing = false;
    std::int64_t releasedAt = 0;
    // The status dialog the control asked for (its answer to request 1):
    // 1 modeless, 2 modal, 0 none. The engine's lines show only in it.
    int dialogStyle = 0;
    // A COMINPUT or COMOUTPUT waiting for the port (Call::ComInput or
    // Call::ComOutput, 0 for none): the count wanted or the bytes offered,
    // and a one-shot timer for the end of its wait.
    std::uint8_t waitingCall = 0;
    std::int32_t waitingWanted = 0;
    // A waiting COMOUTPUT's bytes, of which the first `waitingTaken` are handed on.
    std::vector<std::uint8_t> waitingBytes;
    std::uint32_t waitingTaken = 0;
    int waitTimer = -1;
    // A waiting COMINPUT's port and how long (in 100 µs) bytes may gather
    // once some have come; `gathering` once they have.
    std::int16_t waitingPort = 0;
    std::uint8_t gather = 0;
    bool gathering = false;
    // The port this engine reads, which stops at each short read while it runs (-1: none yet).
    std::int16_t readPort = -1;
};

std::map<UINT, Engine> engines;
UINT lastEngineId = FIRST_ENGINE - 1;

struct Delivery {
    HWND window;
    UINT engine;
};
// Innermost last: a handler that pumps may let another engine's call in.
std::vector<Delivery> deliveries;

Engine* findEngine(UINT id) {
    auto it = engines.find(id);
    return it == engines.end() ? nullptr : &it->second;
}

UINT nextEngineId() {
    for (UINT tried = 0; tried < 0xFFFF - FIRST_ENGINE; ++tried) {
        lastEngineId = lastEngineId == 0xFFFF ? FIRST_ENGINE : static_cast<UINT>(lastEngineId + 1);
        if (!engines.contains(lastEngineId)) return lastEngineId;
    }
    return 0;
}

UINT execError(int error) {
    switch (error) {
        case ENOENT:
            return EXEC_FILE_NOT_FOUND;
        case ENOTDIR:
            return EXEC_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return EXEC_ACCESS_DENIED;
        case ENOMEM:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
            return EXEC_INSUFFICIENT_MEMORY;
        default:
            return EXEC_INVALID_PROGRAM;
    }
}

struct CommandLine {
    std::string file;
    HWND window = 0;
};

// "FILE  NNNN": the window number is the last word, the file all before the
// spaces in front of it (a path may hold spaces itself).
std::optional<CommandLine> parseCommandLine(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string line(text);
    const std::size_t digits = line.find_last_not_of("0123456789");
    if (digits == std::string::npos || digits + 1 == line.size() || line[digits] != ' ') {
        return std::nullopt;
    }
    const std::string number = line.substr(digits + 1);
    if (number.size() > 5) return std::nullopt;
    const unsigned long window = std::strtoul(number.c_str(), nullptr, 10);
    if (window == 0 || window > 0xFFFF) return std::nullopt;
    const std::size_t fileEnd = line.find_last_not_of(' ', digits);
    if (fileEnd == std::string::npos) return std::nullopt;
    return CommandLine{line.substr(0, fileEnd + 1), static_cast<HWND>(window)};
}

// The loaded shared object whose path, less its last five characters, is
// the stem of `engineFile`.
std::optional<std::string> moduleOfEngine(const std::string& engineFile) {
    if (engineFile.size() <= ENGINE_SUFFIX_LENGTH) return std::nullopt;
    const std::size_t stemLength = engineFile.size() - ENGINE_SUFFIX_LENGTH;
    if (strcasecmp(engineFile.c_str() + stemLength, ENGINE_SUFFIX) != 0) return std::nullopt;
    struct Search {
        std::string stem;
        std::optional<std::string> found;
    } search{engineFile.substr(0, stemLength), std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* wanted = static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
            char resolved[PATH_MAX];
            if (realpath(info->dlpi_name, resolved) == nullptr) return 0;
            const std::string path(resolved);
            if (path.size() == wanted->stem.size() + ENGINE_SUFFIX_LENGTH &&
                path.compare(0, wanted->stem.size(), wanted->stem) == 0) {
                wanted->found = path;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

std::string engineProgram(const std::string& modulePath) {
    if (const char* chosen = std::getenv("VEXLINK_ENGINE"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    const std::string directory = modulePath.substr(0, modulePath.find_last_of('/'));
    return directory + "/" VEXPLAT_ENGINE_FROM_MODULE_DIR;
}

void sendAnswer(int channel, std::int32_t result, std::uint32_t accepted, const void* payload,
                std::size_t length) {
    std::vector<std::uint8_t> datagram(sizeof(AnswerHeader) + length);
    const AnswerHeader header{result, accepted};
    std::memcpy(datagram.data(), &header, sizeof header);
    if (length > 0) std::memcpy(datagram.data() + sizeof header, payload, length);
    // A full or closed channel means the engine is gone; its hang-up ends it.
    ::send(channel, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A transfer message on the engine's behalf; 0 once its transfer is over.
LRESULT deliver(UINT id, WPARAM code, LPARAM value) {
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->released) {
        return code == QUERY_ABORT_TRANSFER || code == QUERY_ABORT_FILE ? 1 : 0;
    }
    const HWND window = engine->window;
    const UINT message = RegisterWindowMessage(TRANSFER_MESSAGE);
    ++engine->serving;
    deliveries.push_back({window, id});
    const LRESULT result = SendMessage(window, message, code, value);
    deliveries.pop_back();
    if (Engine* after = findEngine(id)) --after->serving;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(result));
}

void serveTransfer(UINT id, int channel, const RequestHeader& request, const std::uint8_t* payload,
                   std::size_t length) {
    if (request.code == REPORT_TEXT) {
        char text[ENGINE_TEXT_MAX + 1] = {};
        const std::size_t kept = std::min(length, ENGINE_TEXT_MAX);
        std::memcpy(text, payload, kept);
        const LRESULT result = deliver(id, request.code, reinterpret_cast<LPARAM>(text));
        sendAnswer(channel, result, 0, nullptr, 0);
        return;
    }
    if (request.code == NEXT_FILE) {
        NameFields names{};
        if (length == sizeof names) {
            NameFields sent{};
            std::memcpy(&sent, payload, sizeof sent);
            PutFieldName(names.source, FieldName(sent.source));
            PutFieldName(names.dest, FieldName(sent.dest));
        }
        const LRESULT result = deliver(id, request.code, reinterpret_cast<LPARAM>(&names));
        // Whatever the control wrote, the engine gets two bounded names.
        NameFields answer{};
        names.source[ENGINE_NAME_MAX] = '\0';
        names.dest[ENGINE_NAME_MAX] = '\0';
        PutFieldName(answer.source, FieldName(names.source));
        PutFieldName(answer.dest, FieldName(names.dest));
        sendAnswer(channel, result, 0, &answer, sizeof answer);
        return;
    }
    const LRESULT result = deliver(id, request.code, request.value);
    if (request.code == QUERY_STATUS_DIALOG) {
        if (Engine* engine = findEngine(id))
            engine->dialogStyle = result == 1 || result == 2 ? result : 0;
    }
    sendAnswer(channel, result, 0, nullptr, 0);
}

// Lines for the status dialog, drawn by the host; only while the transfer
// runs, and only in the dialog the control asked for, whatever style the
// engine names.
void serveProgress(UINT id, int channel, const RequestHeader& request, const std::uint8_t* payload,
                   std::size_t length) {
    const Engine* engine = findEngine(id);
    if (engine != nullptr && !engine->released && engine->dialogStyle != 0 && request.code >= 1 &&
        request.code <= 3) {
        const std::string_view text(reinterpret_cast<const char*>(payload),
                                    std::min(length, ENGINE_TEXT_MAX));
        progress::show(id, engine->dialogStyle, request.code, text);
    }
    sendAnswer(channel, 0, 0, nullptr, 0);
}

void finish(UINT id);

// The control's COMINPUT for up to `wanted` bytes; answered unless it found
// none and `last` is false.
bool answerInput(UINT id, int channel, std::int32_t wanted, bool last) {
    std::vector<std::uint8_t> bytes(std::clamp<std::int32_t>(wanted, 0, ENGINE_IO_MAX));
    std::int16_t got = 0;
    Engine* engine = findEngine(id);
    const bool released = engine == nullptr || engine->released;
    if (!released && !bytes.empty()) {
        ++engine->serving;
        got = engine->comInput(engine->window, bytes.data(), static_cast<WORD>(bytes.size()));
        if (Engine* after = findEngine(id)) --after->serving;
    }
    const std::size_t count =
        std::clamp<std::int32_t>(got, 0, static_cast<std::int32_t>(bytes.size()));
    if (count == 0 && !last && !released) return false;
    sendAnswer(channel, static_cast<std::int32_t>(count), 0, bytes.data(), count);
    return true;
}

// What one look at the port did with a COMOUTPUT's bytes.
struct OutputTry {
    std::int16_t result = 0;    // COMOUTPUT's 0, or -1 when the driver reported an error
    std::size_t taken = 0;      // bytes handed on
    std::uint32_t waiting = 0;  // bytes the receive queue holds
    bool released = false;      // the transfer is over: everything counts as taken
};

// Hands the port no more than its transmit queue has room for: COMOUTPUT
// drops what does not fit. The queue is looked at the way the original
// engine could, through the port's identifier, and any error flags that
// look clears go to the control as request 20.
OutputTry tryOutput(UINT id, const std::uint8_t* bytes, std::size_t length) {
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->released) return {0, length, 0, true};
    std::size_t room = length;
    const auto commId = static_cast<std::int16_t>(deliver(id, QUERY_COMM_ID, 0));
    const auto queueSize = static_cast<std::int16_t>(deliver(id, QUERY_OUT_BUFFER_SIZE, 0));
    COMSTAT status{};
    const std::int16_t flags = GetCommError(commId, &status);
    if (flags != 0) deliver(id, REPORT_ERRORS, static_cast<WORD>(flags));
    if (queueSize > 0) {
        const std::size_t free = status.cbOutQue < static_cast<UINT>(queueSize)
                                     ? static_cast<std::size_t>(queueSize) - status.cbOutQue
                                     : 0;
        room = std::min(room, free);
    }
    OutputTry tried;
    tried.waiting = status.cbInQue;
    engine = findEngine(id);
    if (engine == nullptr || engine->released) return {0, length, 0, true};
    if (room > 0) {
        ++engine->serving;
        tried.result = engine->comOutput(engine->window, bytes, static_cast<WORD>(room));
        if (Engine* after = findEngine(id)) --after->serving;
        tried.taken = room;
    }
    return tried;
}

// Tries again while the port keeps taking bytes: a queue smaller than the bytes offered,
// which the driver writes through at once, takes them in turns.
OutputTry offerOutput(UINT id, const std::uint8_t* bytes, std::size_t length) {
    std::size_t taken = 0;
    for (;;) {
        OutputTry tried = tryOutput(id, bytes + taken, length - taken);
        taken += tried.taken;
        if (tried.released || tried.result < 0 || tried.waiting > 0 || tried.taken == 0 ||
            taken == length) {
            tried.taken = taken;
            return tried;
        }
    }
}

void answerOutput(int channel, const OutputTry& tried, std::size_t taken) {
    // Taken and dropped once released: an engine stopping (the cancel it sends its peer) is
    // not held up by a port it no longer has.
    if (tried.released) {
        sendAnswer(channel, 0, static_cast<std::uint32_t>(taken), nullptr, 0);
        return;
    }
    sendAnswer(channel, tried.result, static_cast<std::uint32_t>(taken), &tried.waiting,
               sizeof tried.waiting);
}

// Whether a COMOUTPUT that asked to wait is answered after this try: all its bytes are
// handed on, the driver failed, bytes wait to be read, or its wait is over.
bool outputDone(const OutputTry& tried, std::size_t left, bool last) {
    return last || tried.released || tried.result < 0 || tried.taken == left || tried.waiting > 0;
}

void armWaitTimer(const Engine& engine, std::uint32_t waitUs) {
    itimerspec once{};
    once.it_value.tv_sec = waitUs / 1'000'000;
    once.it_value.tv_nsec = static_cast<long>(waitUs % 1'000'000) * 1000;
    ::timerfd_settime(engine.waitTimer, 0, &once, nullptr);
}

// Whether `queued` bytes are enough for the waiting COMINPUT to be answered now.
bool enoughInput(const Engine& engine, std::size_t queued) {
    return queued > 0 &&
           (engine.gather == 0 || queued >= static_cast<std::size_t>(engine.waitingWanted) / 2);
}

// Tries a waiting call again; the last try answers it whatever it finds.
void retryWaiting(UINT id, bool last) {
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->finishing || engine->waitingCall == 0) return;
    // The try runs the control, whose handlers may pump: it is not tried again inside itself.
    const std::uint8_t call = std::exchange(engine->waitingCall, 0);
    const int channel = engine->channel;
    bool answered = false;
    if (call == static_cast<std::uint8_t>(Call::ComInput)) {
        answered = answerInput(id, channel, engine->waitingWanted, last);
    } else {
        // Moved out while the control runs: a handler that pumps cannot reach them.
        std::vector<std::uint8_t> bytes = std::move(engine->waitingBytes);
        const std::size_t before = engine->waitingTaken;
        const OutputTry tried = offerOutput(id, bytes.data() + before, bytes.size() - before);
        engine = findEngine(id);
        if (engine == nullptr) return;
        answered = outputDone(tried, bytes.size() - before, last);
        if (answered) {
            answerOutput(channel, tried, before + tried.taken);
        } else {
            engine->waitingTaken = static_cast<std::uint32_t>(before + tried.taken);
            engine->waitingBytes = std::move(bytes);
        }
    }
    engine = findEngine(id);
    if (engine == nullptr) return;
    if (answered) {
        const itimerspec off{};
        ::timerfd_settime(engine->waitTimer, 0, &off, nullptr);
        engine->waitingBytes.clear();
        return;
    }
    engine->waitingCall = call;
}

void onPortActivity(std::int16_t port, std::size_t received) {
    std::vector<UINT> ready;
    for (auto& [id, engine] : engines) {
        if (engine.waitingCall == static_cast<std::uint8_t>(Call::ComOutput)) {
            ready.push_back(id);
        } else if (engine.waitingCall != 0 && engine.waitingPort == port && received > 0) {
            if (enoughInput(engine, received)) {
                ready.push_back(id);
            } else if (!engine.gathering) {
                engine.gathering = true;
                armWaitTimer(engine, engine.gather * 100u);
            }
        }
    }
    for (const UINT id : ready) retryWaiting(id, false);
}

void onWaitTimer(UINT id) {
    Engine* engine = findEngine(id);
    if (engine == nullptr) return;
    std::uint64_t expirations = 0;
    while (::read(engine->waitTimer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    retryWaiting(id, true);
}

void serveInput(UINT id, int channel, const RequestHeader& request) {
    if (request.code == 0) {
        answerInput(id, channel, request.value, true);
        return;
    }
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->released) {
        answerInput(id, channel, request.value, true);
        return;
    }
    engine->waitingWanted = std::clamp<std::int32_t>(request.value, 0, ENGINE_IO_MAX);
    engine->gather = request.gather;
    engine->gathering = false;
    const auto port = static_cast<std::int16_t>(deliver(id, QUERY_COMM_ID, 0));
    const std::size_t queued = comm::receivedBytes(port);
    engine = findEngine(id);
    if (engine == nullptr) return;
    engine->waitingPort = port;
    if (engine->readPort != port) {
        // The engine is answered after each short read: its work overlaps the next one.
        if (engine->readPort >= 0) comm::setPortReadsOn(engine->readPort, true);
        comm::setPortReadsOn(port, false);
        engine->readPort = port;
    }
    if (enoughInput(*engine, queued) && answerInput(id, channel, request.value, false)) return;
    engine = findEngine(id);
    if (engine == nullptr) return;
    engine->waitingCall = static_cast<std::uint8_t>(Call::ComInput);
    engine->gathering = queued > 0 && engine->gather > 0;
    armWaitTimer(*engine, engine->gathering ? engine->gather * 100u : request.code * 1000u);
}

// A COMOUTPUT that may wait is answered once all its bytes are handed on (so the engine
// offers none twice), or as soon as bytes wait to be read or its wait is over.
void serveOutput(UINT id, int channel, const RequestHeader& request, const std::uint8_t* bytes,
                 std::size_t length) {
    const OutputTry tried =
        request.code == 0 ? tryOutput(id, bytes, length) : offerOutput(id, bytes, length);
    if (outputDone(tried, length, request.code == 0)) {
        answerOutput(channel, tried, tried.taken);
        return;
    }
    Engine* engine = findEngine(id);
    if (engine == nullptr) return;
    engine->waitingCall = static_cast<std::uint8_t>(Call::ComOutput);
    engine->waitingTaken = static_cast<std::uint32_t>(tried.taken);
    engine->waitingBytes.assign(bytes, bytes + length);
    armWaitTimer(*engine, request.code * 1000u);
}

void serveChannel(UINT id) {
    std::vector<std::uint8_t> datagram(ENGINE_DATAGRAM_MAX);
    for (;;) {
        Engine* engine = findEngine(id);
        if (engine == nullptr || engine->finishing) return;
        const int channel = engine->channel;
        if (engine->waitingCall != 0) {
            // A call waits for the port and the engine sends nothing before
            // its answer: the channel stirs only when the engine has gone
            // (or talks out of turn), and then no wait may hold the transfer.
            char byte = 0;
            const ssize_t peeked = ::recv(channel, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (peeked < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
            finish(id);
            return;
        }
        const ssize_t got = ::recv(channel, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got < static_cast<ssize_t>(sizeof(RequestHeader))) {
            // Hung up, failed, or a datagram that is no call: the engine is
            // not one we can go on talking to.
            finish(id);
            return;
        }
        engine->lastHeard = nowMs();
        RequestHeader request{};
        std::memcpy(&request, datagram.data(), sizeof request);
        const std::uint8_t* payload = datagram.data() + sizeof request;
        const std::size_t length = static_cast<std::size_t>(got) - sizeof request;
        switch (static_cast<Call>(request.call)) {
            case Call::Transfer:
                serveTransfer(id, channel, request, payload, length);
                break;
            case Call::ComInput:
                serveInput(id, channel, request);
                break;
            case Call::ComOutput:
                serveOutput(id, channel, request, payload, length);
                break;
            case Call::Progress:
                serveProgress(id, channel, request, payload, length);
                break;
            default:
                finish(id);
                return;
        }
    }
}

void reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends an engine: a transfer it left running ends as aborted, then the
// process is killed if need be and reaped.
void finish(UINT id) {
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->finishing) return;
    engine->finishing = true;
    const bool reported = engine->released;
    if (!reported) deliver(id, REPORT_ABORTED, 0);
    engine = findEngine(id);
    if (engine == nullptr) return;
    const Engine ended = *engine;
    engines.erase(id);
    unwatchDescriptor(ended.channel);
    ::close(ended.channel);
    unwatchDescriptor(ended.watchdog);
    ::close(ended.watchdog);
    unwatchDescriptor(ended.waitTimer);
    ::close(ended.waitTimer);
    if (ended.readPort >= 0) comm::setPortReadsOn(ended.readPort, true);
    progress::engineEnded(id, reported);
    reap(ended.pid);
    if (ended.module != nullptr) dlclose(ended.module);
}

std::int64_t silenceLimit() {
    const char* chosen = std::getenv("VEXLINK_ENGINE_SILENCE_MS");
    const long long limit = chosen != nullptr ? std::atoll(chosen) : 0;
    return limit > 0 ? limit : ENGINE_SILENCE_MS;
}

void checkWatchdog(UINT id) {
    Engine* engine = findEngine(id);
    if (engine == nullptr || engine->finishing) return;
    std::uint64_t expirations = 0;
    while (::read(engine->watchdog, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    if (engine->serving > 0 || engine->waitingCall != 0) {
        engine->lastHeard = nowMs();
        return;
    }
    const std::int64_t now = nowMs();
    if (engine->released ? now - engine->releasedAt >= ENGINE_GRACE_MS
                         : now - engine->lastHeard >= silenceLimit()) {
        finish(id);
    }
}

int makeWatchdog() {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) return -1;
    itimerspec period{};
    period.it_interval.tv_nsec = WATCHDOG_PERIOD_MS * 1'000'000;
    period.it_value = period.it_interval;
    ::timerfd_settime(timer, 0, &period, nullptr);
    return timer;
}

UINT startEngine(const CommandLine& command) {
    const std::optional<std::string> modulePath = moduleOfEngine(command.file);
    if (!modulePath) return EXEC_FILE_NOT_FOUND;
    void* module = dlopen(modulePath->c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return EXEC_FILE_NOT_FOUND;
    auto comInput = reinterpret_cast<ComInputFn>(dlsym(module, "COMINPUT"));
    auto comOutput = reinterpret_cast<ComOutputFn>(dlsym(module, "COMOUTPUT"));
    const UINT id = nextEngineId();
    if (comInput == nullptr || comOutput == nullptr || id == 0) {
        dlclose(module);
        return comInput == nullptr || comOutput == nullptr ? EXEC_INVALID_PROGRAM
                                                           : EXEC_OUT_OF_MEMORY;
    }

    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        dlclose(module);
        return execError(errno);
    }
    if (ends[1] == ENGINE_CHANNEL_FD) {
        // dup2 onto itself would leave close-on-exec set.
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, ENGINE_CHANNEL_FD + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    const int watchdog = makeWatchdog();
    const int waitTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (watchdog < 0 || waitTimer < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        if (watchdog >= 0) ::close(watchdog);
        if (waitTimer >= 0) ::close(waitTimer);
        dlclose(module);
        return EXEC_INSUFFICIENT_MEMORY;
    }

    const std::string program = engineProgram(*modulePath);
    const std::string window = std::to_string(command.window);
    const std::string channelFd = std::to_string(ENGINE_CHANNEL_FD);
    std::vector<char*> argv = {
        const_cast<char*>(program.c_str()),   const_cast<char*>(WINDOW_OPTION),
        const_cast<char*>(window.c_str()),    const_cast<char*>(CHANNEL_OPTION),
        const_cast<char*>(channelFd.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The engine's end goes to the agreed number; nothing else of ours follows
    // it (ports, files, other engines' channels).
    posix_spawn_file_actions_adddup2(&actions, ends[1], ENGINE_CHANNEL_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, ENGINE_CHANNEL_FD + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ends[1] < 0 ? EMFILE
                                    : posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                                  argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        ::close(watchdog);
        ::close(waitTimer);
        dlclose(module);
        return execError(spawned);
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);

    Engine engine;
    engine.id = id;
    engine.pid = pid;
    engine.channel = ends[0];
    engine.watchdog = watchdog;
    engine.waitTimer = waitTimer;
    engine.window = command.window;
    engine.module = module;
    engine.comInput = comInput;
    engine.comOutput = comOutput;
    engine.lastHeard = nowMs();
    engines.emplace(id, engine);
    watchDescriptor(ends[0], [id] { serveChannel(id); });
    watchDescriptor(watchdog, [id] { checkWatchdog(id); });
    watchDescriptor(waitTimer, [id] { onWaitTimer(id); });
    comm::setPortActivityHook(onPortActivity);
    return id;
}

}  // namespace
}  // namespace vexplat

extern "C" {

UINT WinExec(const char* commandLine, UINT) {
    const std::optional<vexplat::CommandLine> command = vexplat::parseCommandLine(commandLine);
    if (!command) return vexplat::EXEC_FILE_NOT_FOUND;
    return vexplat::startEngine(*command);
}

std::uint16_t EngineRequestSender(std::uint16_t window) {
    if (vexplat::deliveries.empty() || vexplat::deliveries.back().window != window) return 0;
    return vexplat::deliveries.back().engine;
}

void EngineRelease(std::uint16_t id) {
    vexplat::Engine* engine = vexplat::findEngine(id);
    if (engine == nullptr || engine->released) return;
    engine->released = true;
    engine->releasedAt = vexplat::nowMs();
}
}
