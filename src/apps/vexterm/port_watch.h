// Following the line: a device that goes away (a USB adapter pulled) is
// closed at once and opened again when it comes back under its name; the
// input lines CD, CTS and DSR as the status line shows them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "control_link.h"

namespace vexterm {

struct DeviceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    dev_t represents = 0;
    bool operator==(const DeviceIdentity&) const = default;
};
std::optional<DeviceIdentity> identityOf(const std::string& path);

class PortWatch {
public:
    enum class Change { None, Gone, Back };

    // The device whose coming and going is followed (none for a pty or loop).
    void follow(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    // The port has just been opened: this is the device it holds.
    void opened() { openedAs_ = path_.empty() ? std::nullopt : identityOf(path_); }
    // Closes the port when its device has gone, opens it when it is back.
    Change check(ControlLink& control);
    // Reads CD, CTS and DSR; true when one of them changed.
    bool pollLines(ControlLink& control);

    bool gone() const { return gone_; }
    bool cd() const { return cd_; }
    bool cts() const { return cts_; }
    bool dsr() const { return dsr_; }
    // Whether the carrier has been seen on since the port opened.
    bool carrierSeen() const { return carrierSeen_; }

private:
    std::string path_;
    std::optional<DeviceIdentity> openedAs_;
    bool gone_ = false;
    bool cd_ = false, cts_ = false, dsr_ = false;
    bool carrierSeen_ = false;
};

}  // namespace vexterm
