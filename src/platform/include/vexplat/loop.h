// The program side of the UI thread: the clock, pumping, and hooks for
// headless runs. The control never calls these; programs and tests do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

enum class ClockKind { Real, Virtual };

// One clock for GetTickCount and timers. The virtual clock starts at
// `start` ms and moves only through advance() and idle waits: a
// PeekMessage that finds nothing moves it to the next timer deadline (or by
// 1 ms when there is none), so waits that pump run instantly.
void useClock(ClockKind kind, std::uint32_t start = 0);
ClockKind clockKind();

// Virtual clock: advance `ms`, dispatching in order every message and timer
// due on the way. Real clock: pump for `ms` milliseconds.
void advance(std::uint32_t ms);

// Dispatch everything that waits now (posted messages, paints, due timers)
// without advancing time. Returns the number of messages dispatched.
int pumpPending();

// Block until a message arrives or `timeoutMs` passes (real clock), then
// dispatch what waits; false once WM_QUIT was seen.
bool pumpOnce(int timeoutMs);

// Run until WM_QUIT; returns its exit code.
int runLoop();

// A descriptor the loop waits on; `ready` runs on the UI thread when it is
// readable (or has hung up). Used by drivers and the engine channel.
// Level: while it is readable. Edge: when new input has arrived since the
// last report (the callback reads until it knows the descriptor empty, or
// unwatches and watches anew, which reports what waits); while output is
// watched too, such a watch is level-triggered.
enum class Trigger { Level, Edge };
void watchDescriptor(int fd, std::function<void()> ready, Trigger trigger = Trigger::Level);
void unwatchDescriptor(int fd);
// Whether the watch of `fd` also runs its callback when `fd` can take output
// (for a writer that found it full). Off by default and for a new watch.
void watchDescriptorOutput(int fd, bool wanted);

// The most timers the system serves at once (SetTimer answers 0 beyond it);
// unlimited unless a test lowers it.
void setTimerLimit(int limit);

// Message boxes shown so far. Headless runs answer them with IDOK at once; a
// display shows each until the user answers it (Enter, Esc, a click).
struct RecordedMessageBox {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};
std::vector<RecordedMessageBox> takeMessageBoxes();

// Resets windows, queue, timers and clock to a fresh state (tests).
void resetForTests();

}  // namespace vexplat
