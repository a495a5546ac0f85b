// Test main: points the tests at the build's own module and programs unless
// the environment already names others, and gives each test program (and
// the programs it starts) a UUCP lock directory of its own: the machine's is
// shared with every other run, where a lock left by a killed process counts
// as held as soon as its pid is reused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    setenv("VEXLINK_MODULE", VEXLINK_TEST_MODULE, 0);
    setenv("VEXLINKX", VEXLINK_TEST_VEXLINKX, 0);
    setenv("VEXSH", VEXLINK_TEST_VEXSH, 0);
    setenv("VEXLINK_SOURCE_DIR", VEXLINK_TEST_SOURCE_DIR, 0);
    std::string locks;
    if (std::getenv("VEXLINK_LOCK_DIR") == nullptr) {
        char pattern[] = "/tmp/vexlink-test-locks-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            locks = pattern;
            setenv("VEXLINK_LOCK_DIR", pattern, 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!locks.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(locks, ignored);
    }
    return result;
}
