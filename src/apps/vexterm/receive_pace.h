// How the control learns of received bytes. Busy: it polls the driver every
// millisecond (Manual notification, Interval 1), which moves a stream
// fastest. Idle: the driver tells it (Driver notification), so an open port
// with nothing on it costs no polling. Bytes waiting in the driver's queue
// or a typed key make it busy; a second with nothing waiting makes it idle.
#pragma once

#include <cstdint>

#include "control_link.h"

namespace vexterm {

class ReceivePace {
public:
    // Before the port opens: it opens idle.
    void configure(ControlLink& control);
    // Something is expected from the line (a key was typed).
    void expect(ControlLink& control);
    // Before a message is dispatched: bytes waiting make (or keep) it busy.
    void look(ControlLink& control);
    // Now and then: busy long enough with nothing waiting becomes idle.
    void settle(ControlLink& control);
    bool busy() const { return busy_; }

private:
    void become(ControlLink& control, bool busy);

    bool busy_ = false;
    std::uint32_t busyUntil_ = 0;
};

}  // namespace vexterm
