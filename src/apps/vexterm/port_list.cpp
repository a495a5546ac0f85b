#include "port_list.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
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

// The USB device a tty hangs off carries the product text a few levels up.
std::string usbProduct(const fs::path& device) {
    std::error_code error;
    fs::path at = fs::canonical(device, error);
    for (int depth = 0; !error && depth < 6 && at.has_relative_path(); ++depth) {
        if (fs::exists(at / "product", error)) {
            const std::string maker = firstLine(at / "manufacturer");
            const std::string product = firstLine(at / "product");
            return maker.empty() ? product : maker + " " + product;
        }
        at = at.parent_path();
    }
    return {};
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
        port.driver = fs::read_symlink(device / "driver", error).filename().string();
        // Legacy 8250 slots are listed whether a UART answers there or not.
        if (port.driver == "serial8250" && firstLine(entry.path() / "type") == "0") continue;
        port.description = usbProduct(device);
        ports.push_back(std::move(port));
    }
    const fs::path byId = fs::path(devRoot) / "serial" / "by-id";
    for (const auto& link : fs::directory_iterator(byId, error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(link.path(), linkError);
        if (linkError) continue;
        const std::string leadsTo = devRoot + "/" + target.filename().string();
        for (SerialPort& port : ports)
            if (port.device == leadsTo) port.byId.push_back(link.path().string());
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPort& a, const SerialPort& b) { return a.device < b.device; });
    for (SerialPort& port : ports) std::sort(port.byId.begin(), port.byId.end());
    return ports;
}

std::string formatPortList(const std::vector<SerialPort>& ports) {
    if (ports.empty()) return "no serial ports found (vexterm pty gives a pseudo-terminal)\n";
    std::string out;
    for (const SerialPort& port : ports) {
        out += port.device;
        if (!port.driver.empty()) out += "  " + port.driver;
        if (!port.description.empty()) out += "  " + port.description;
        out += '\n';
        for (const std::string& name : port.byId) out += "    " + name + '\n';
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
            const group* owner = getgrgid(info.st_gid);
            const std::string name = owner ? owner->gr_name : std::to_string(info.st_gid);
            return "permission denied (join the " + name + " group: sudo usermod -aG " + name +
                   " $USER, then log in again)";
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
