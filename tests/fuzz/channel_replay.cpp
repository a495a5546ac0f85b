// The engine end of the channel fuzz: started by the control in place of the
// transfer engine, it sends the datagrams of the file $VEXLINK_REPLAY_INPUT
// on its channel, waiting for the answer to each, then exits.
//
//   record: call, code, value (16-bit little-endian, sign-extended),
//           length (255: the size of the two name fields), payload
// A record whose call is 0 sends a datagram of `length` bytes, too short
// or not, as it stands.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vexplat/engine_channel.h"

namespace wire = vexplat::engine;

int main() {
    const char* path = std::getenv("VEXLINK_REPLAY_INPUT");
    if (path == nullptr) return 2;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> input(std::istreambuf_iterator<char>(in), {});
    std::vector<std::uint8_t> answer(sizeof(wire::AnswerHeader) + wire::ENGINE_DATAGRAM_MAX);
    std::size_t at = 1;  // the first byte is the fuzz target's
    while (at + 5 <= input.size()) {
        const std::uint8_t call = input[at];
        const std::uint8_t code = input[at + 1];
        const auto value = static_cast<std::int16_t>(input[at + 2] | input[at + 3] << 8);
        const std::size_t length = input[at + 4] == 255 ? sizeof(wire::NameFields) : input[at + 4];
        at += 5;
        std::vector<std::uint8_t> payload(length);
        const std::size_t taken = std::min(length, input.size() - at);
        if (taken > 0) std::memcpy(payload.data(), input.data() + at, taken);
        at += taken;

        std::vector<std::uint8_t> datagram;
        if (call == 0) {
            datagram = payload;
        } else {
            const wire::RequestHeader header{call, 0, code, value};
            datagram.resize(sizeof header);
            std::memcpy(datagram.data(), &header, sizeof header);
            datagram.insert(datagram.end(), payload.begin(), payload.end());
        }
        if (::send(wire::ENGINE_CHANNEL_FD, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
            return 0;
        pollfd channel{wire::ENGINE_CHANNEL_FD, POLLIN, 0};
        if (::poll(&channel, 1, 2000) <= 0) return 0;
        if (::recv(wire::ENGINE_CHANNEL_FD, answer.data(), answer.size(), 0) <= 0) return 0;
    }
    return 0;
}
