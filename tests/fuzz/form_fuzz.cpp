// Fuzz target for the form loader (libFuzzer). The input is a form file, as
// text, loaded into an empty form of the real control from a scratch
// directory. Loading must have no effect outside the form: no file appears,
// no descriptor stays open, no port opens. A form that loads saves as text
// that loads again, to the same text from the second save on.
#include <dirent.h>
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "scratch.h"

namespace {

vexlink::Application& App() {
    static auto app = [] {
        // Every port is a simulated one, so nothing real can be opened.
        for (int port = 1; port <= 99; ++port) vexplat::comm::mapPort(port, "sim");
        vexlink::ApplicationOptions options;
        options.virtualClock = true;
        return std::make_unique<vexlink::Application>(options);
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

int Scratch() {
    static const int entries = [] {
        static const ScratchDirectory scratch("form-fuzz");
        if (chdir(scratch.path().c_str()) != 0) std::abort();
        return 0;
    }();
    return entries;
}

void RemoveAll(vexlink::Form& form) {
    for (vexlink::Control* control : form.controls()) form.remove(std::string(control->name()));
}

bool Load(vexlink::Form& form, std::string_view text) {
    try {
        form.load(text);
        return true;
    } catch (const vexlink::Error&) {
        return false;
    }
}

void LoadOnce(std::string_view text) {
    vexlink::Form& form = App().form();
    if (Load(form, text)) {
        for (vexlink::Control* control : form.controls()) {
            if (control->getInt("PortOpen") != 0) std::abort();
        }
        // Saved, a form loads again; a value the loader stores in its own
        // form (a boolean 1 as -1) may change once, then the text is stable.
        std::string saved = form.save();
        for (int round = 0; round < 2; ++round) {
            RemoveAll(form);
            if (!Load(form, saved)) {
                std::fprintf(stderr, "a saved form does not load:\n%s", saved.c_str());
                std::abort();
            }
            std::string again = form.save();
            if (round == 1 && again != saved) {
                std::fprintf(stderr, "a reloaded form saves differently:\n%s-- as:\n%s",
                             saved.c_str(), again.c_str());
                std::abort();
            }
            saved = std::move(again);
        }
        RemoveAll(form);
    } else if (!form.controls().empty()) {
        std::abort();  // a refused form leaves the form as it was
    }
    App().pumpPending();
    if (Entries(".") != 0) std::abort();
}

}  // namespace

// Twice: descriptors the platform makes once, on first use, are not the
// form's; any that the second load leaves behind are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    LoadOnce(text);
    const int descriptors = Entries("/proc/self/fd");
    LoadOnce(text);
    if (Entries("/proc/self/fd") != descriptors) std::abort();
    return 0;
}
