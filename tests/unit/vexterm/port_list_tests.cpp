// vexterm --list on a made-up /sys/class/tty and /dev, and the reasons given
// for ports that will not open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "port_list.h"

namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vexterm-ports-" + std::to_string(getpid()));
        fs::remove_all(root_);
        // A USB adapter, an 8250 slot with a UART and one without, a console with no device.
        usbDevice("ttyUSB0", "ftdi_sio", "FTDI", "FT232R USB UART");
        uart("ttyS0", "4");
        uart("ttyS1", "0");
        fs::create_directories(root_ / "class/tty/tty1");
        fs::create_directories(root_ / "dev/serial/by-id");
        fs::create_symlink("../../ttyUSB0",
                           root_ / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << '\n';
    }
    void driver(const fs::path& device, const std::string& name) {
        fs::create_directories(root_ / "drivers" / name);
        fs::create_directory_symlink(root_ / "drivers" / name, device / "driver");
    }
    void usbDevice(const std::string& tty, const std::string& driverName, const std::string& maker,
                   const std::string& product) {
        const fs::path usb = root_ / "devices/usb1/1-1";
        const fs::path port = usb / "1-1:1.0" / tty;
        fs::create_directories(port);
        write(usb / "manufacturer", maker);
        write(usb / "product", product);
        driver(port, driverName);
        fs::create_directories(root_ / "class/tty" / tty);
        fs::create_directory_symlink(port, root_ / "class/tty" / tty / "device");
    }
    void uart(const std::string& tty, const std::string& type) {
        const fs::path device = root_ / "devices/platform/serial8250" / tty;
        fs::create_directories(device);
        driver(device, "serial8250");
        write(root_ / "class/tty" / tty / "type", type);
        fs::create_directory_symlink(device, root_ / "class/tty" / tty / "device");
    }

    fs::path root_;
};

TEST_F(PortList, ListsRealPortsWithTheirStableNames) {
    const auto ports =
        vexterm::listSerialPorts((root_ / "class/tty").string(), (root_ / "dev").string());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, (root_ / "dev/ttyS0").string());
    EXPECT_EQ(ports[0].driver, "serial8250");
    EXPECT_TRUE(ports[0].byId.empty());
    EXPECT_EQ(ports[1].device, (root_ / "dev/ttyUSB0").string());
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[1].description, "FTDI FT232R USB UART");
    ASSERT_EQ(ports[1].byId.size(), 1u);
    EXPECT_EQ(ports[1].byId[0],
              (root_ / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0").string());

    const std::string text = vexterm::formatPortList(ports);
    EXPECT_NE(text.find("ttyUSB0  ftdi_sio  FTDI FT232R USB UART\n    "), std::string::npos)
        << text;
    EXPECT_NE(vexterm::formatPortList({}).find("no serial ports"), std::string::npos);
}

TEST_F(PortList, ReasonsAPortWillNotOpen) {
    EXPECT_NE(vexterm::whyNotOpen((root_ / "dev/ttyACM9").string()).find("no such device"),
              std::string::npos);
    write(root_ / "plain", "x");
    EXPECT_EQ(vexterm::whyNotOpen((root_ / "plain").string()), "not a character device");
    // /dev/null opens and locks: nothing to say about it.
    EXPECT_EQ(vexterm::whyNotOpen("/dev/null"), "");
}

}  // namespace
