#include "comm/port_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "comm/serial_line.h"
#include "comm/sim_far_end.h"
#include "vexplat/comm.h"

namespace vexplat::comm {
namespace {

std::map<int, std::string>& programMap() {
    static std::map<int, std::string> entries;
    return entries;
}

std::map<int, unsigned>& rates() {
    static std::map<int, unsigned> entries;
    return entries;
}

struct PtyKeeper {
    std::string target;
    std::shared_ptr<PtyEndpoint> endpoint;
};

std::map<int, PtyKeeper>& ptys() {
    static std::map<int, PtyKeeper> made;
    return made;
}

std::string portsFilePath() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        return std::string(config) + "/vexlink/ports";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.config/vexlink/ports";
    }
    return {};
}

std::string fromPortsFile(int port) {
    const std::string path = portsFilePath();
    if (path.empty()) return {};
    std::ifstream file(path);
    const std::string wanted = "COM" + std::to_string(port);
    std::string line;
    while (std::getline(file, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string name, target;
        if (!(fields >> name >> target)) continue;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == wanted) return target;
    }
    return {};
}

std::string defaultDevice(int port) {
    if (port >= 1 && port <= 4) return "/dev/ttyS" + std::to_string(port - 1);
    return "/dev/ttyUSB" + std::to_string(port - 5);
}

std::shared_ptr<PtyEndpoint> makePty(const std::string& target) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return nullptr;
    auto endpoint = std::make_shared<PtyEndpoint>();
    endpoint->master = master;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        return nullptr;
    }
    endpoint->peerPath = name;
    // The far end finds a raw line until it sets up its own.
    applyLineSettings(master, LineSettings{});
    if (target.size() > 4) {
        endpoint->link = target.substr(4);
        struct stat existing {};
        if (lstat(endpoint->link.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
            unlink(endpoint->link.c_str());
        }
        if (symlink(endpoint->peerPath.c_str(), endpoint->link.c_str()) != 0)
            endpoint->link.clear();
    }
    return endpoint;
}

}  // namespace

PtyEndpoint::~PtyEndpoint() {
    if (!link.empty()) unlink(link.c_str());
    if (master >= 0) close(master);
}

bool isPtyTarget(const std::string& target) {
    return target == "pty" || target.rfind("pty:", 0) == 0;
}

std::string resolveTarget(int port) {
    if (auto it = programMap().find(port); it != programMap().end()) return it->second;
    const std::string variable = "VEXLINK_COM" + std::to_string(port);
    if (const char* value = std::getenv(variable.c_str()); value && *value) return value;
    if (std::string fromFile = fromPortsFile(port); !fromFile.empty()) return fromFile;
    return defaultDevice(port);
}

unsigned mappedRate(int port) {
    const auto it = rates().find(port);
    return it == rates().end() ? 0 : it->second;
}

void keepMappedRate(int port, unsigned rate) {
    if (rate == 0) {
        rates().erase(port);
    } else {
        rates()[port] = rate;
    }
}

unsigned mappedPortRate(int port) { return mappedRate(port); }

std::shared_ptr<PtyEndpoint> ptyFor(int port, const std::string& target) {
    auto& kept = ptys()[port];
    if (!kept.endpoint || kept.target != target) {
        kept.endpoint = makePty(target);
        kept.target = target;
    }
    return kept.endpoint;
}

std::string mapPort(int port, const std::string& target) {
    if (target.empty()) {
        programMap().erase(port);
    } else {
        programMap()[port] = target;
    }
    ptys().erase(port);
    if (target == "sim") resetSimFarEnd(port);
    if (isPtyTarget(target)) {
        if (auto endpoint = ptyFor(port, target)) return endpoint->peerPath;
    }
    return {};
}

std::string resolvePort(int port) {
    if (port < 1 || port > 99) return {};
    return resolveTarget(port);
}

}  // namespace vexplat::comm
