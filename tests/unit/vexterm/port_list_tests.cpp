// vexterm --list on a made-up /sys/class/tty and /dev, and the reasons given
// for ports that will not open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/port_list.h"

namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vexterm-ports-" + std::to_string(getpid()));
        fs::remove_all(root_);
        // A USB adapter, 8250 slots with a UART and without (the driver link of
        // an old kernel and of a new one), a console with no device.
        usbDevice("ttyUSB0", "ftdi_sio", "FTDI", "FT232R USB UART");
        uart("ttyS0", "serial8250", "4");
        uart("ttyS1", "serial8250", "0");
        uart("ttyS2", "port", "4");
        uart("ttyS3", "port", "0");
        fs::create_directories(root_ / "class/tty/tty1");
        fs::create_directories(root_ / "dev/serial/by-id");
        fs::create_directories(root_ / "dev/serial/by-path");
        fs::create_symlink("../../ttyUSB0",
                           root_ / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
        fs::create_symlink("../../ttyUSB0",
                           root_ / "dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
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
        write(usb / "idVendor", "0403");
        write(usb / "idProduct", "6001");
        write(usb / "serial", "A1B2C3");
        driver(port, driverName);
        fs::create_directories(root_ / "class/tty" / tty);
        fs::create_directory_symlink(port, root_ / "class/tty" / tty / "device");
    }
    void uart(const std::string& tty, const std::string& driverName, const std::string& type) {
        const fs::path device = root_ / "devices/platform/serial8250" / tty;
        fs::create_directories(device);
        driver(device, driverName);
        write(root_ / "class/tty" / tty / "type", type);
        fs::create_directory_symlink(device, root_ / "class/tty" / tty / "device");
    }

    fs::path root_;
};

TEST_F(PortList, ListsRealPortsWithTheirStableNames) {
    const auto ports =
        vexterm::listSerialPorts((root_ / "class/tty").string(), (root_ / "dev").string());
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].device, (root_ / "dev/ttyS0").string());
    EXPECT_EQ(ports[0].driver, "serial8250");
    EXPECT_TRUE(ports[0].byId.empty());
    EXPECT_EQ(ports[1].device, (root_ / "dev/ttyS2").string());
    EXPECT_EQ(ports[1].driver, "port");
    const vexterm::SerialPort& usb = ports[2];
    EXPECT_EQ(usb.device, (root_ / "dev/ttyUSB0").string());
    EXPECT_EQ(usb.driver, "ftdi_sio");
    EXPECT_EQ(usb.description, "FTDI FT232R USB UART");
    EXPECT_EQ(usb.usbId, "0403:6001");
    EXPECT_EQ(usb.serial, "A1B2C3");
    ASSERT_EQ(usb.byId.size(), 1u);
    EXPECT_EQ(usb.byId[0], (root_ / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0").string());
    ASSERT_EQ(usb.byPath.size(), 1u);

    const std::string text = vexterm::formatPortList(ports);
    EXPECT_NE(text.find("ttyUSB0  ftdi_sio  0403:6001  FTDI FT232R USB UART  serial A1B2C3\n"
                        "    " +
                        usb.byId[0] + "\n    " + usb.byPath[0] + "\n"),
              std::string::npos)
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

// A device the user may not open: the advice names the device's own group,
// and never the root group.
TEST_F(PortList, PermissionAdviceNamesTheDevicesGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and drop to nobody";
    const fs::path node = root_ / "ttyFAKE0";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0660, makedev(1, 3)), 0) << "mknod";
    struct Case {
        gid_t group;
        std::string said;
    };
    for (const Case& c : {Case{20, "group dialout: sudo usermod -aG dialout $USER"},
                          Case{0, "belongs to group root: a udev rule"}}) {
        ASSERT_EQ(chown(node.c_str(), 0, c.group), 0);
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(answer[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            const std::string why = vexterm::whyNotOpen(node.string());
            _exit(::write(answer[1], why.data(), why.size()) < 0 ? 1 : 0);
        }
        close(answer[1]);
        char buffer[512];
        const ssize_t n = read(answer[0], buffer, sizeof buffer);
        close(answer[0]);
        waitpid(child, nullptr, 0);
        const std::string why(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        EXPECT_EQ(why.find("-aG root"), std::string::npos) << why;
    }
}

}  // namespace
