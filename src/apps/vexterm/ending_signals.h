// SIGTERM, SIGHUP and SIGINT end vexterm as its quit key does: the loop ends,
// the port closes (its lock file goes) and the terminal is given back; then
// the signal ends the program as it would have, so its parent sees it. A
// second one while that runs goes to what was there before. A signal the
// program was started ignoring (nohup) stays ignored.
#pragma once

#include <functional>

namespace vexterm {

class EndingSignals {
public:
    // `ending` runs on the loop's thread with the signal's number, once.
    explicit EndingSignals(std::function<void(int)> ending);
    ~EndingSignals();
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // The signal that asked for the end, 0 when none did.
    static int taken();
    // Once everything is closed: the program ends by the signal taken, if any.
    static void endAsTaken();

private:
    std::function<void(int)> ending_;
};

}  // namespace vexterm
