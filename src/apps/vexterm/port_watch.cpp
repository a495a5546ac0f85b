#include "port_watch.h"

#include <sys/stat.h>

namespace vexterm {

std::optional<DeviceIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return DeviceIdentity{info.st_dev, info.st_ino, info.st_rdev};
}

PortWatch::Change PortWatch::check(ControlLink& control) {
    if (path_.empty()) return Change::None;
    const auto now = identityOf(path_);
    if (!gone_) {
        if (now && now == openedAs_) return Change::None;
        // Pulled out (or replaced under the same name): the old descriptor leads nowhere.
        control.set("PortOpen", 0);
        gone_ = true;
        return Change::Gone;
    }
    if (!now) return Change::None;
    openedAs_ = now;
    if (control.set("PortOpen", -1) != 0) return Change::None;  // udev still setting it up
    gone_ = false;
    return Change::Back;
}

bool PortWatch::pollLines(ControlLink& control) {
    const bool open = control.getInt("PortOpen").value_or(0) != 0;
    const bool cd = open && control.getInt("CDHolding").value_or(0) != 0;
    const bool cts = open && control.getInt("CTSHolding").value_or(0) != 0;
    const bool dsr = open && control.getInt("DSRHolding").value_or(0) != 0;
    if (cd) carrierSeen_ = true;
    if (cd == cd_ && cts == cts_ && dsr == dsr_) return false;
    cd_ = cd;
    cts_ = cts;
    dsr_ = dsr;
    return true;
}

}  // namespace vexterm
