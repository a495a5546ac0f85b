// Shared pieces of the engine tests: scratch directories, test files, and a virtual-time link
// that runs two sessions against each other through an optionally noisy line.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "session.h"

namespace vexengine::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vexengine-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // XModem cannot tell padding from a file that ends in SUB.
    if (!data.empty() && data.back() == 0x1A) data.back() = 0x1B;
    return data;
}

inline void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> listing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A raw pseudo-terminal: the engine on the slave, the peer on the master.
struct PtyPair {
    int master = -1, slave = -1;
    PtyPair() {
        termios raw{};
        ::cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD | CS8;
        if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
    }
    ~PtyPair() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
};

struct Noise {
    double flip = 0, drop = 0, duplicate = 0;  // per byte
    std::size_t min_flip_gap = 0;              // bytes between two flips at least
    std::uint32_t seed = 1;
};

class NoisyLine {
public:
    explicit NoisyLine(Noise noise) : noise_(noise), rng_(noise.seed) {}
    void carry(std::span<const std::uint8_t> in, Bytes& out) {
        std::uniform_real_distribution<double> chance(0, 1);
        for (std::uint8_t byte : in) {
            ++since_flip_;
            if (noise_.drop > 0 && chance(rng_) < noise_.drop) continue;
            if (noise_.flip > 0 && since_flip_ > noise_.min_flip_gap &&
                chance(rng_) < noise_.flip) {
                byte ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
                since_flip_ = 0;
            }
            out.push_back(byte);
            if (noise_.duplicate > 0 && chance(rng_) < noise_.duplicate) out.push_back(byte);
        }
    }

private:
    Noise noise_;
    std::mt19937 rng_;
    std::size_t since_flip_ = 0;
};

struct LinkResult {
    StepState sender = StepState::Running;
    StepState receiver = StepState::Running;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t sender_bytes = 0;  // what the sender put on the line
};

// Steps both sessions until both have ended, jumping the clock to the next deadline when both
// wait. `to_receiver` and `to_sender` carry each side's output, (bytes, Bytes& out); what they
// carry reaches the other side at the next step.
template <typename Carry, typename CarryBack>
LinkResult run_link_through(Session& sender, Session& receiver, Carry&& to_receiver,
                            CarryBack&& to_sender, std::uint64_t limit_ms) {
    Bytes for_sender, for_receiver;
    LinkResult result;
    std::uint64_t now = 0;
    Step s{{}, StepState::Running, 0}, r{{}, StepState::Running, 0};
    auto ended = [](StepState state) {
        return state == StepState::Finished || state == StepState::Failed;
    };
    while (now < limit_ms && !(ended(result.sender) && ended(result.receiver))) {
        bool moved = false;
        if (!ended(result.sender)) {
            Bytes in;
            in.swap(for_sender);
            s = sender.step(in, now);
            result.sender = s.state;
            result.sender_bytes += s.output.size();
            to_receiver(std::span<const std::uint8_t>(s.output), for_receiver);
            if (s.state == StepState::WaitInput) sender.prepare_next();
            moved |= !s.output.empty() || s.state == StepState::Running;
        }
        if (!ended(result.receiver)) {
            Bytes in;
            in.swap(for_receiver);
            r = receiver.step(in, now);
            result.receiver = r.state;
            to_sender(std::span<const std::uint8_t>(r.output), for_sender);
            if (r.state == StepState::WaitInput) receiver.prepare_next();
            moved |= !r.output.empty() || r.state == StepState::Running;
        }
        if (!moved && for_sender.empty() && for_receiver.empty()) {
            std::uint64_t next = limit_ms;
            if (!ended(result.sender)) next = std::min(next, s.deadline_ms);
            if (!ended(result.receiver)) next = std::min(next, r.deadline_ms);
            now = std::max(now + 1, next);
        } else {
            now += 1;
        }
    }
    result.elapsed_ms = now;
    return result;
}

// The same through a line that flips, drops and duplicates bytes as `noise` says.
inline LinkResult run_link(Session& sender, Session& receiver, Noise noise = {},
                           std::uint64_t limit_ms = 3'600'000) {
    NoisyLine to_receiver(noise),
        to_sender({noise.flip, noise.drop, noise.duplicate, noise.min_flip_gap, noise.seed + 7});
    return run_link_through(
        sender, receiver,
        [&](std::span<const std::uint8_t> in, Bytes& out) { to_receiver.carry(in, out); },
        [&](std::span<const std::uint8_t> in, Bytes& out) { to_sender.carry(in, out); }, limit_ms);
}

}  // namespace vexengine::testing
