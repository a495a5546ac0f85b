// Where "COMn" leads, and the pseudo-terminals made for "pty" targets.
//
// A port resolves, first match wins, through:
//   1. an entry made with vexplat::comm::mapPort(n, target);
//   2. the environment variable VEXLINK_COMn;
//   3. the ports file $XDG_CONFIG_HOME/vexlink/ports (or ~/.config/vexlink/ports),
//      lines "COMn TARGET", '#' starting a comment;
//   4. the default device: COM1..COM4 are /dev/ttyS0../dev/ttyS3, COMn for
//      n >= 5 is /dev/ttyUSB(n-5).
// A target is "sim", "loop", "pty", "pty:LINK" (a pty whose peer path is also
// published as the symlink LINK), "tcp:HOST:PORT", "rfc2217://HOST:PORT" or a
// device path.
#pragma once

#include <memory>
#include <string>

namespace vexplat::comm {

// The driver's end of a pseudo-terminal: the master. The far end opens
// peerPath, a real tty, and can set it up like any serial device.
struct PtyEndpoint {
    int master = -1;
    std::string peerPath;
    std::string link;
    ~PtyEndpoint();
};

std::string resolveTarget(int port);

// The rates of mapPortRate, kept beside the targets (0: none).
unsigned mappedRate(int port);
void keepMappedRate(int port, unsigned rate);

bool isPtyTarget(const std::string& target);

// The pty that serves `port` with `target`, made on first use and kept (with
// its peer path) until the port is mapped elsewhere; null if none can be made.
std::shared_ptr<PtyEndpoint> ptyFor(int port, const std::string& target);

}  // namespace vexplat::comm
