// Test main: points the tests at the build's own module and programs unless
// the environment already names others.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("VEXLINK_MODULE", VEXLINK_TEST_MODULE, 0);
    setenv("VEXLINKX", VEXLINK_TEST_VEXLINKX, 0);
    setenv("VEXSH", VEXLINK_TEST_VEXSH, 0);
    setenv("VEXLINK_SOURCE_DIR", VEXLINK_TEST_SOURCE_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
