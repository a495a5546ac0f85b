// Fuzz target for the escape-sequence collectors (libFuzzer). The input
// chooses the emulation, the screen size and the modes, then is fed as
// blocks of varying length; after every block the cursor must be on the
// grid and the sequence inside its buffer, and only the fixed answers may
// ever reach the line.
//
//   input: emulation, columns, rows, modes, then (block length, bytes)...
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/host.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Offsets in the control's record (part of the host interface).
constexpr std::size_t OFFSET_COLUMNS = 0x061;
constexpr std::size_t OFFSET_ROWS = 0x063;
constexpr std::size_t OFFSET_CURSOR_COLUMN = 0x069;
constexpr std::size_t OFFSET_CURSOR_ROW = 0x06b;
constexpr std::size_t OFFSET_SEQUENCE_LENGTH = 0x0bb;
constexpr int PORT = 9;

std::int16_t Field(const std::uint8_t* record, std::size_t offset) {
    std::int16_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

vexlink::Application& App() {
    static auto app = [] {
        vexlink::ApplicationOptions options;
        options.virtualClock = true;
        return std::make_unique<vexlink::Application>(options);
    }();
    return *app;
}

// What a terminal may answer: identify, device attributes, status, and the
// cursor report with two numbers.
bool OnlyFixedAnswers(std::string sent) {
    for (const char* fixed : {"\x1b[?1;0c", "\x1b[/Z", "\x1b[c"}) {
        for (std::size_t at; (at = sent.find(fixed)) != std::string::npos;) {
            sent.erase(at, std::strlen(fixed));
        }
    }
    std::size_t at = 0;
    while (at < sent.size()) {
        if (sent.compare(at, 2, "\x1b[") != 0) return false;
        std::size_t i = at + 2;
        int numbers = 0;
        for (;;) {
            const std::size_t digits = i;
            while (i < sent.size() && sent[i] >= '0' && sent[i] <= '9') ++i;
            if (i == digits) return false;
            ++numbers;
            if (i < sent.size() && sent[i] == ';' && numbers == 1) {
                ++i;
                continue;
            }
            break;
        }
        if (numbers != 2 || i >= sent.size() || sent[i] != 'R') return false;
        at = i + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    vexlink::Application& app = App();
    vexplat::comm::mapPort(PORT, "sim");
    vexlink::Control& control = app.form().add("Fuzz");
    control.set("Emulation", 1 + data[0] % 4);
    control.set("Columns", 1 + data[1] % 140);
    control.set("Rows", 1 + data[2] % 40);
    control.set("ScrollRows", data[3] & 0x07);
    control.set("ColorFilter", (data[3] >> 3) % 3);
    control.set("CommPort", PORT);
    control.set("PortOpen", -1);
    vexplat::comm::simReceive(PORT);

    const auto getInstance =
        reinterpret_cast<HostGetInstanceFn>(HostFunctionTable()[SLOT_GET_INSTANCE / 4]);
    std::size_t at = 4;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at] % 64, size - at - 1);
        control.set("Disp", std::string(reinterpret_cast<const char*>(data + at + 1), length));
        at += 1 + length;
        const auto* record = static_cast<const std::uint8_t*>(getInstance(control.handle()));
        const int columns = Field(record, OFFSET_COLUMNS);
        const int rows = Field(record, OFFSET_ROWS);
        const int row = Field(record, OFFSET_CURSOR_ROW);
        const int column = Field(record, OFFSET_CURSOR_COLUMN);
        if (row < 0 || row >= rows || column < 0 || column >= columns) std::abort();
        if (static_cast<std::uint16_t>(Field(record, OFFSET_SEQUENCE_LENGTH)) >= 50) std::abort();
    }
    if (!OnlyFixedAnswers(vexplat::comm::simReceive(PORT))) std::abort();
    app.form().remove("Fuzz");
    return 0;
}
