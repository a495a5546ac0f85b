// The descriptors the loop waits on besides its own wake-up eventfd.
#pragma once

namespace vexplat::user {

// Waits up to `timeoutMs` (-1: without limit) for a post or a watched
// descriptor, and runs the callbacks of the descriptors that are ready.
// True when anything was ready.
bool waitAndService(int timeoutMs);

}  // namespace vexplat::user
