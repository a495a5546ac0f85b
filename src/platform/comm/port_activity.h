// A look-out on the ports' queues for the platform's own parts, so that a waiter (the engine
// channel) is answered when a port moves instead of polling it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vexplat::comm {

// Runs on the UI thread after the loop or the driver timer has moved bytes of the port with
// identifier `id`: received ones into its queue (which now holds `received` bytes), or queued
// ones out to the line. One hook for every port; an empty function removes it.
void setPortActivityHook(std::function<void(std::int16_t id, std::size_t received)> hook);

// The bytes in the receive queue of the port with identifier `id` (0 for none), as they are:
// the kernel is not read and no flag changes.
std::size_t receivedBytes(std::int16_t id);

// Whether the port with identifier `id`, when it is the only tty port open, reads on past a
// short read until the kernel has nothing (on for every port as it opens: a program gets a
// burst in one piece). Off for a port a waiter is answered from: it is then answered after each
// short read, so that its work overlaps the next read instead of waiting for the whole burst.
void setPortReadsOn(std::int16_t id, bool on);

}  // namespace vexplat::comm
