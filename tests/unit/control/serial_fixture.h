// Serial tests run the control under the real host runtime (events, strings,
// destruction), one Application per test, against sim, pty and device ports.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>
#include <vexlink/vexlink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vexplat/comm.h"
#include "vexplat/host.h"
#include "vexplat/loop.h"

namespace serialtest {

// One handler run: the control's name and the CommEvent value read inside it, kept in firing
// order.
struct Fired {
    std::string control;
    int code;
};

class SerialTest : public ::testing::Test {
protected:
    // Under the virtual clock a test moves time itself with app().advance(). Passing false suits
    // tests whose far end is driven by the kernel, threads or processes.
    explicit SerialTest(bool virtualClock = true) : virtualClock_(virtualClock) {}

    // The reset comes before the Application is built, so each test starts without the last one's
    // platform state.
    void SetUp() override {
        vexplat::resetForTests();
        vexlink::ApplicationOptions options;
        options.virtualClock = virtualClock_;
        app_ = std::make_unique<vexlink::Application>(options);
        if (!virtualClock_) vexplat::useClock(vexplat::ClockKind::Real);
    }
    // The handlers capture this fixture, so the Application goes while events_ still exists.
    void TearDown() override { app_.reset(); }

public:
    vexlink::Application& app() { return *app_; }

protected:
    // A control whose OnComm events are recorded; `also` runs inside the handler.
    vexlink::Control& add(const std::string& name, int port) {
        vexlink::Control& control = app().form().add(name);
        control.set("CommPort", port);
        watch(control);
        return control;
    }
    void watch(vexlink::Control& control, std::function<void(vexlink::Control&)> also = {}) {
        // The name is copied up front, and the event is recorded before `also` runs, because
        // `also` may remove the control; nothing touches it afterwards.
        const std::string name = control.name();
        control.onComm([this, name, also](vexlink::Control& fired) {
            events_.push_back({name, fired.getInt("CommEvent")});
            if (also) also(fired);
        });
    }
    // Reading also clears the record, so a bare call discards earlier events and a second call
    // returns an empty list.
    std::vector<int> codes() {
        std::vector<int> out;
        for (const Fired& fired : events_) out.push_back(fired.code);
        events_.clear();
        return out;
    }

    // Pumps (real clock: for up to `seconds`) until `done` holds.
    template <typename Done>
    bool pumpUntil(Done done, double seconds = 5.0) {
        // The deadline follows the steady clock, whichever clock the platform layer runs on.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            app().pumpPending();
            // `done` is checked before the deadline, so it runs at least once. A `done` that stays
            // false turns this into pumping for a fixed time.
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            vexplat::pumpOnce(1);
        }
    }

    std::vector<Fired> events_;

private:
    bool virtualClock_;
    std::unique_ptr<vexlink::Application> app_;
};

// The far end of a pty port: the peer opened raw and non-blocking.
class PtyPeer {
public:
    explicit PtyPeer(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) return;
        termios raw{};
        tcgetattr(fd_, &raw);
        // Raw mode stops the terminal layer from echoing, translating line ends or acting on
        // control bytes, so all 256 values can pass unchanged.
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~PtyPeer() { closeNow(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        // The -1 keeps the destructor from closing a descriptor number that may since belong to
        // something else.
        fd_ = -1;
    }
    // Returns once every byte is written, resuming after partial writes. It does not pump, so a
    // control on the same thread reads nothing meanwhile.
    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t wrote = write(fd_, bytes.data() + at, bytes.size() - at);
            if (wrote > 0)
                at += static_cast<std::size_t>(wrote);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // Takes whatever has arrived without waiting. An empty result means nothing was there at that
    // moment, so callers append until they have enough.
    std::string take() {
        std::string out;
        char buffer[65536];
        ssize_t got;
        while ((got = read(fd_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }

private:
    int fd_;
};

inline std::string everyByteValue() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

}  // namespace serialtest
