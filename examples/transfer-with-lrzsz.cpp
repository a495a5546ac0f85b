// Uploads a file to `rz` and downloads one from `sz` through a pseudo-terminal
// with ZModem, printing the OnComm 100 status sequence, and checks that both
// files arrived byte for byte.
//
//   g++ -std=c++20 -Iinclude -Isrc/platform/include examples/transfer-with-lrzsz.cpp
//       -Lbuild/lib -Wl,-rpath,$PWD/build/lib -lvexhost -lvexplat -o build/bin/transfer-with-lrzsz
//   build/bin/transfer-with-lrzsz   (needs lrzsz: sz and rz on the PATH)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vexlink/vexlink.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The peer program on the far end of the pty, in `directory`.
pid_t startPeer(const std::string& pty, const fs::path& directory, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool transfer(vexlink::Control& comm, const char* property, const std::string& name, bool& ended) {
    ended = false;
    comm.set(property, name);
    for (int waited = 0; !ended && waited < 60'000; waited += 10) vexplat::pumpOnce(10);
    return ended && comm.getInt("XferStatus") == 0;
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("vexlink-lrzsz-" + std::to_string(getpid()));
    fs::create_directories(work / "far");
    fs::create_directories(work / "near");
    std::mt19937 random(7);
    std::string up(300'001, '\0'), down(123'457, '\0');
    for (char& c : up) c = static_cast<char>(random());
    for (char& c : down) c = static_cast<char>(random());
    std::ofstream(work / "near" / "up.bin", std::ios::binary) << up;
    std::ofstream(work / "far" / "down.bin", std::ios::binary) << down;

    vexlink::Application app;
    vexlink::Control& comm = app.form().add("Comm1");
    const std::string pty = vexplat::comm::mapPort(1, "pty");
    comm.set("CommPort", 1);
    comm.set("InBufferSize", 32767);
    comm.set("OutBufferSize", 32767);
    comm.set("XferProtocol", 5);  // ZModem
    // A pty has no carrier: lrzsz closing its end as it exits reads as carrier
    // loss, which would end the transfer as unsuccessful.
    comm.set("XferCarrierAbort", 0);
    comm.set("PortOpen", -1);

    bool ended = false;
    comm.onComm([&](vexlink::Control& c) {
        if (c.getInt("CommEvent") != 100) return;
        const int status = c.getInt("XferStatus");
        std::printf("  OnComm 100: XferStatus %2d  %s\n", status, c.getText("XferMessage").c_str());
        if (status == 0 || status == -1) ended = true;
    });

    std::printf("upload to rz:\n");
    const pid_t rz = startPeer(pty, work / "far", {"rz", "-q"});
    const bool uploaded = transfer(comm, "Upload", (work / "near" / "up.bin").string(), ended);
    waitpid(rz, nullptr, 0);

    std::printf("download from sz:\n");
    const pid_t sz = startPeer(pty, work / "far", {"sz", "-q", "down.bin"});
    const bool downloaded =
        transfer(comm, "Download", (work / "near" / "down.bin").string(), ended);
    waitpid(sz, nullptr, 0);

    const bool upSame = uploaded && slurp(work / "far" / "up.bin") == up;
    const bool downSame = downloaded && slurp(work / "near" / "down.bin") == down;
    std::printf("upload %s, download %s\n", upSame ? "identical" : "FAILED",
                downSame ? "identical" : "FAILED");
    comm.set("PortOpen", 0);
    fs::remove_all(work);
    return upSame && downSame ? 0 : 1;
}
