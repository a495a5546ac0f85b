// Loading a form under the real host: it makes the saved controls and
// nothing else, so a form that names a property acting outside the form
// (the port, a capture file) is refused before any control exists.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "serial_fixture.h"

namespace serialtest {
namespace {

namespace fs = std::filesystem;

class FormLoadTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        char pattern[] = "/tmp/vexlink-form-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        SerialTest::TearDown();
        fs::remove_all(directory_);
    }
    std::string directory_;
};

TEST_F(FormLoadTest, AFormCannotOpenThePortOrCreateAFile) {
    vexplat::comm::mapPort(7, "sim");
    const std::string capture = directory_ + "/capture.txt";
    const std::string lines[] = {
        "PortOpen = -1",
        "CaptureFilename = \"" + capture + "\"",
        "Output = \"ATDT\"",
        "Download = \"" + directory_ + "/x\"",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        try {
            app().form().load("Begin Vexlink Comm1\n    CommPort = 7\n    " + line + "\nEnd\n");
            ADD_FAILURE() << "loaded";
        } catch (const vexlink::Error& error) {
            EXPECT_EQ(error.number(), 438);
        }
        EXPECT_TRUE(app().form().controls().empty());
    }
    EXPECT_TRUE(fs::is_empty(directory_));
    // The port is still free for a control of the program's own.
    vexlink::Control& control = add("Comm2", 7);
    EXPECT_EQ(control.trySet("PortOpen", -1), 0);

    app().form().load(
        "Begin Vexlink Comm1\n    CommPort = 7\n    Settings = \"2400,e,7,1\"\nEnd\n");
    vexlink::Control* loaded = app().form().find("Comm1");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getText("Settings"), "2400,e,7,1");
    EXPECT_EQ(loaded->getInt("PortOpen"), 0);
}

}  // namespace
}  // namespace serialtest
