// A fuzz target's scratch directory under /tmp, removed when the target
// exits (a crash leaves it for a look).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name) {
        std::string pattern = "/tmp/vexlink-" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDirectory() {
        // A target may be working inside it.
        if (chdir("/") != 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
