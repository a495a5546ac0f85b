// The serial ports of this machine, for vexterm --list and the Python
// module's comports(), and the reasons a port will not open, for the
// one-line message when it does not.
#pragma once

#include <string>
#include <vector>

namespace vexterm {

struct SerialPort {
    std::string device;        // /dev/ttyUSB0
    std::string driver;        // ftdi_sio, serial8250, cdc_acm, ...
    std::string description;   // the USB maker and product, where there are
    std::string usbId;         // VID:PID in hex, for a USB device
    std::string manufacturer;  // USB strings, where the device gives them
    std::string product;
    std::string serial;
    std::vector<std::string> byId;    // /dev/serial/by-id names leading to it
    std::vector<std::string> byPath;  // /dev/serial/by-path names leading to it
};

// Ports under `ttyClass` (/sys/class/tty) that have a device behind them;
// serial-core slots with no UART behind them (8250 slots above all) are left
// out. `devRoot` is /dev.
std::vector<SerialPort> listSerialPorts(const std::string& ttyClass = "/sys/class/tty",
                                        const std::string& devRoot = "/dev");

std::string formatPortList(const std::vector<SerialPort>& ports);

// Why `path` cannot be opened as a serial port, with the fix where there is
// one; empty when nothing is wrong with it that can be seen from here.
std::string whyNotOpen(const std::string& path);

}  // namespace vexterm
