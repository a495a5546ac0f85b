// The private channel between a control and the transfer engine it started.
//
// WinExec makes an AF_UNIX SOCK_SEQPACKET socket pair and hands one end to the
// engine as descriptor ENGINE_CHANNEL_FD; no other process can reach it. Each
// datagram from the engine is one call (a transfer message, COMINPUT or
// COMOUTPUT) and the engine waits for the one answer datagram, so its calls
// are synchronous like the SendMessage they stand for. The host serves each
// call on its UI thread, for the window the engine was started for only.
//
// Nothing here is a pointer: the status text of request 8 and the two names
// of request 9 travel by value, with lengths. A name field holds at most
// ENGINE_NAME_MAX bytes and a NUL in ENGINE_NAME_FIELD bytes; a field that
// does not hold one within its size counts as no name.
//
// This header is shared with the engine, which does not link the platform:
// it needs nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexplat::engine {

inline constexpr int ENGINE_CHANNEL_FD = 3;
// The engine's argument vector: program, "--control-window", the window
// number, "--channel-fd", the descriptor number.
inline constexpr const char* WINDOW_OPTION = "--control-window";
inline constexpr const char* CHANNEL_OPTION = "--channel-fd";

inline constexpr std::size_t ENGINE_NAME_MAX = 128;
inline constexpr std::size_t ENGINE_NAME_FIELD = ENGINE_NAME_MAX + 1;
inline constexpr std::size_t ENGINE_TEXT_MAX = 255;
// COMINPUT and COMOUTPUT counts are 16-bit signed.
inline constexpr std::size_t ENGINE_IO_MAX = 32767;

enum class Call : std::uint8_t {
    Transfer = 1,   // code: the request (wParam), value: its argument (lParam)
    ComInput = 2,   // value: the most bytes wanted; code: how long (ms) to wait for
                    // bytes when none are there, 0 to answer at once; gather: once
                    // some are there, how long (in 100 µs) more may gather while
                    // the queue holds fewer than half the bytes wanted
    ComOutput = 3,  // payload: the bytes; code: how long (ms) to wait, 0 to answer at once:
                    // a call that waits is answered once all its bytes are handed on, a byte
                    // waits to be read or the time has passed, whatever was handed on by then
    Progress = 4,   // code: a ProgressKind, value: the dialog style (1 modeless, 2 modal),
                    // payload: the line's text (at most ENGINE_TEXT_MAX bytes); answered 0.
                    // Shown only in the dialog the control answered request 1 with.
};

// The status dialog the control asked for (XferStatusDialog 1 or 2) is drawn
// by the host in its display; the engine sends it lines. A modeless dialog
// closes at Clear or when the engine ends; a modal one keeps its kept lines
// and stays until the user closes it after the engine has ended.
enum class ProgressKind : std::uint16_t {
    Line = 1,   // the line now shown, replacing the last
    Keep = 2,   // a line that stays (a file's end, the outcome)
    Clear = 3,  // the line now shown goes away
};

struct RequestHeader {
    std::uint8_t call;
    std::uint8_t gather;
    std::uint16_t code;
    std::int32_t value;
};
static_assert(sizeof(RequestHeader) == 8);

// result: the control's 16-bit answer sign-extended, COMINPUT's count or
// COMOUTPUT's 0/-1. accepted: for COMOUTPUT, how many of the bytes were
// handed on; the host never hands the port more than its transmit queue can
// take, and the engine offers the rest again. COMOUTPUT's answer carries a
// std::uint32_t after the header: the bytes its receive queue held, so that a
// streaming sender asks for input only when some has come.
struct AnswerHeader {
    std::int32_t result;
    std::uint32_t accepted;
};
static_assert(sizeof(AnswerHeader) == 8);

inline constexpr std::size_t ENGINE_DATAGRAM_MAX = sizeof(RequestHeader) + ENGINE_IO_MAX;

// The payload of request 9, both ways: source name, then destination name.
struct NameFields {
    char source[ENGINE_NAME_FIELD];
    char dest[ENGINE_NAME_FIELD];
};
static_assert(sizeof(NameFields) == 2 * ENGINE_NAME_FIELD);

// The name a field holds, or "" when it holds none within its bounds.
inline std::string_view FieldName(const char (&field)[ENGINE_NAME_FIELD]) {
    const void* end = std::memchr(field, '\0', ENGINE_NAME_FIELD);
    if (end == nullptr) return {};
    return std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(end) - field));
}

// Writes `name` into a field; false (and an empty field) when it is too long.
inline bool PutFieldName(char (&field)[ENGINE_NAME_FIELD], std::string_view name) {
    std::memset(field, 0, ENGINE_NAME_FIELD);
    if (name.size() > ENGINE_NAME_MAX || name.find('\0') != std::string_view::npos) return false;
    if (!name.empty()) std::memcpy(field, name.data(), name.size());
    return true;
}

}  // namespace vexplat::engine

// The control's side: how it tells engine requests from other senders of the
// registered message, and how it lets go of an engine.
extern "C" {

// The engine (WinExec's answer for it) whose transfer message to `window` is
// being delivered right now, or 0 when the message now being handled did not
// come from an engine's channel.
std::uint16_t EngineRequestSender(std::uint16_t window);

// The transfer that engine was started for has ended or been abandoned: its
// later calls are answered without reaching any control, and the channel is
// closed once the engine has had time to finish.
void EngineRelease(std::uint16_t engine);
}
