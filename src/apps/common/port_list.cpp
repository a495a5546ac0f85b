#include "common/port_list.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vexterm {
namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device a tty hangs off is a few levels up: the first directory
// with an idVendor, or (older trees) a product text.
void readUsb(const fs::path& device, SerialPort& port) {
    std::error_code error;
    fs::path at = fs::canonical(device, error);
    for (int depth = 0; !error && depth < 6 && at.has_relative_path(); ++depth) {
        if (fs::exists(at / "idVendor", error) || fs::exists(at / "product", error)) {
            const std::string vendor = firstLine(at / "idVendor");
            const std::string id = firstLine(at / "idProduct");
            if (!vendor.empty() && !id.empty()) port.usbId = vendor + ":" + id;
            port.manufacturer = firstLine(at / "manufacturer");
            port.product = firstLine(at / "product");
            port.serial = firstLine(at / "serial");
            port.description = port.manufacturer.empty() || port.product.empty()
                                   ? port.manufacturer + port.product
                                   : port.manufacturer + " " + port.product;
            return;
        }
        at = at.parent_path();
    }
}

// A serial-core slot with nothing behind it (port type PORT_UNKNOWN). sysfs
// gives the type on old and new kernels alike (the driver link names
// serial8250 on old ones, the generic "port" driver on new ones); where it
// does not, an 8250 device answers TIOCGSERIAL. Other devices are never
// opened here: an open raises DTR, which resets many boards.
bool emptySlot(const fs::path& ttyEntry, const std::string& driver, const std::string& devicePath) {
    std::error_code error;
    if (fs::exists(ttyEntry / "type", error)) return firstLine(ttyEntry / "type") == "0";
    if (driver != "serial8250" && driver != "port") return false;
    const int fd = open(devicePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    const bool known = ioctl(fd, TIOCGSERIAL, &info) == 0;
    close(fd);
    return known && info.type == PORT_UNKNOWN;
}

// Adds the names of `links` (a /dev/serial/by-* directory) to the ports they lead to.
template <typename Names>
void addLinks(const fs::path& links, const std::string& devRoot, std::vector<SerialPort>& ports,
              Names names) {
    std::error_code error;
    for (const auto& link : fs::directory_iterator(links, error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(link.path(), linkError);
        if (linkError) continue;
        const std::string leadsTo = devRoot + "/" + target.filename().string();
        for (SerialPort& port : ports)
            if (port.device == leadsTo) (port.*names).push_back(link.path().string());
    }
}

}  // namespace

std::vector<SerialPort> listSerialPorts(const std::string& ttyClass, const std::string& devRoot) {
    std::vector<SerialPort> ports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ttyClass, error)) {
        const fs::path device = entry.path() / "device";
        if (!fs::exists(device, error)) continue;  // virtual consoles and ptys have none
        const std::string name = entry.path().filename().string();
        SerialPort port;
        port.device = devRoot + "/" + name;
        std::error_code linkError;
        port.driver = fs::read_symlink(device / "driver", linkError).filename().string();
        // The kernel lists legacy 8250 slots whether a UART answers there or not.
        if (emptySlot(entry.path(), port.driver, port.device)) continue;
        readUsb(device, port);
        ports.push_back(std::move(port));
    }
    addLinks(fs::path(devRoot) / "serial" / "by-id", devRoot, ports, &SerialPort::byId);
    addLinks(fs::path(devRoot) / "serial" / "by-path", devRoot, ports, &SerialPort::byPath);
    std::sort(ports.begin(), ports.end(),
              [](const SerialPort& a, const SerialPort& b) { return a.device < b.device; });
    for (SerialPort& port : ports) {
        std::sort(port.byId.begin(), port.byId.end());
        std::sort(port.byPath.begin(), port.byPath.end());
    }
    return ports;
}

std::string formatPortList(const std::vector<SerialPort>& ports) {
    if (ports.empty()) return "no serial ports found (vexterm pty gives a pseudo-terminal)\n";
    std::string out;
    for (const SerialPort& port : ports) {
        out += port.device;
        if (!port.driver.empty()) out += "  " + port.driver;
        if (!port.usbId.empty()) out += "  " + port.usbId;
        if (!port.description.empty()) out += "  " + port.description;
        if (!port.serial.empty()) out += "  serial " + port.serial;
        out += '\n';
        for (const std::string& name : port.byId) out += "    " + name + '\n';
        for (const std::string& name : port.byPath) out += "    " + name + '\n';
    }
    return out;
}

std::string whyNotOpen(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "no such device (is it plugged in? vexterm --list shows the ports)"
                               : std::strerror(errno);
    }
    if (!S_ISCHR(info.st_mode)) return "not a character device";
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (cause == EACCES || cause == EPERM) {
            // Joining root's group would hand out far more than the port.
            if (info.st_gid == 0) {
                return "permission denied (the device belongs to group root: a udev rule can "
                       "give it a group such as dialout; see the README)";
            }
            const group* owner = getgrgid(info.st_gid);
            const std::string name = owner ? owner->gr_name : std::to_string(info.st_gid);
            return "permission denied (the device belongs to group " + name +
                   ": sudo usermod -aG " + name + " $USER, then log in again)";
        }
        if (cause == EBUSY) return "busy: another program has it open exclusively";
        return std::strerror(cause);
    }
    std::string reason;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        reason = "in use by another program";
    close(fd);
    return reason;
}

}  // namespace vexterm
