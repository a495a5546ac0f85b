// Fuzz target for the host side of the engine channel (libFuzzer). A control
// starts a download whose engine is channel_replay: it sends the input's
// datagrams (see channel_replay.cpp) and waits for each answer. Whatever it
// sends, the transfer ends once the engine is gone, the control stays
// usable, its lines show only in the status dialog the control asked for,
// and no file appears in the working directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/host.h>
#include <vexplat/loop.h>
#include <vexplat/testing.h>
#include <vexplat/user.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "scratch.h"

namespace {

// The record's transfer direction (part of the host interface): 0 when idle.
constexpr std::size_t OFFSET_TRANSFER_DIRECTION = 0x0cd;
constexpr int PORT = 9;

std::string& InputPath() {
    static std::string path;
    return path;
}

vexlink::Application& App() {
    static auto app = [] {
        static const ScratchDirectory scratch("channel-fuzz");
        const std::string work = scratch.path() + "/work";
        if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0) std::abort();
        InputPath() = scratch.path() + "/input";
        setenv("VEXLINK_REPLAY_INPUT", InputPath().c_str(), 1);
        // VEXLINK_CHANNEL_REPLAY: a copy elsewhere, for a long run beside a rebuild.
        const char* replay = std::getenv("VEXLINK_CHANNEL_REPLAY");
        setenv("VEXLINK_ENGINE", replay != nullptr ? replay : CHANNEL_REPLAY, 1);
        vexplat::comm::mapPort(PORT, "sim");
        return std::make_unique<vexlink::Application>();
    }();
    return *app;
}

int Entries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) std::abort();
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    closedir(dir);
    return count;
}

std::int16_t TransferDirection(vexlink::Control& control) {
    const auto getInstance =
        reinterpret_cast<HostGetInstanceFn>(HostFunctionTable()[SLOT_GET_INSTANCE / 4]);
    const auto* record = static_cast<const std::uint8_t*>(getInstance(control.handle()));
    std::int16_t direction;
    std::memcpy(&direction, record + OFFSET_TRANSFER_DIRECTION, sizeof direction);
    return direction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexlink::Application& app = App();
    FILE* file = std::fopen(InputPath().c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    vexlink::Control& control = app.form().add("Fuzz");
    control.set("CommPort", PORT);
    control.set("XferProtocol", size > 0 ? data[0] % 6 : 5);
    const int dialog = size > 0 ? (data[0] >> 4) % 3 : 0;
    control.set("XferStatusDialog", dialog);
    control.set("PortOpen", -1);
    // A modal box of an earlier engine that has not ended yet is still open.
    std::set<HWND> earlier;
    for (const vexplat::ProgressWindow& open : vexplat::transferProgressWindows())
        earlier.insert(open.window);
    if (control.trySet("Download", "download.bin") != 0) std::abort();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (app.form().find("Fuzz") != nullptr && TransferDirection(control) != 0) {
        if (std::chrono::steady_clock::now() > until) {
            std::fprintf(stderr, "the transfer did not end when its engine did\n");
            std::abort();
        }
        vexplat::pumpOnce(5);
        app.pumpPending();
    }
    if (app.form().find("Fuzz") == nullptr) std::abort();
    // The engine's lines show only in the dialog the control asked for; a
    // modal one stays until closed.
    for (const vexplat::ProgressWindow& open : vexplat::transferProgressWindows()) {
        if (!earlier.contains(open.window) && (dialog == 0 || open.style != dialog)) std::abort();
        SendMessage(open.window, WM_CLOSE, 0, 0);
    }
    // The control is idle and works.
    if (control.trySet("Output", std::string("ok")) != 0) std::abort();
    if (control.getInt("PortOpen") == 0) std::abort();
    app.form().remove("Fuzz");
    app.pumpPending();
    if (Entries(".") != 0) std::abort();
    return 0;
}
