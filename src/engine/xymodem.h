// The XModem family: XModem with the 8-bit sum or CRC-16, XModem-1K, YModem batch and YModem-G.
// One sender and one receiver core cover them all; the variant picks block sizes, the check, the
// start character and whether a file header (block 0) and acknowledgements are used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session.h"

namespace vexengine {

enum class BlockCheck { Checksum, Crc16 };

// SOH/STX, number, its complement, the data padded to block_size with `pad`, then the check.
std::vector<std::uint8_t> encode_block(std::uint8_t number, std::span<const std::uint8_t> data,
                                       std::size_t block_size, BlockCheck check,
                                       std::uint8_t pad = 0x1A);

struct BatchHeader {
    std::string name;
    std::optional<std::uint64_t> size;
    std::int64_t mtime = 0;
    unsigned mode = 0;  // as announced; never applied to a file
    // Files still to come, this one included, when the sender counts them (read, never written).
    std::optional<unsigned> files_left;
};

// Block 0 of YModem: "name NUL size mtime mode [serial files-left bytes-left]", in a 128-byte
// block unless it needs 1K.
std::vector<std::uint8_t> encode_batch_header(const BatchHeader& header);
// The empty block 0 that ends a batch.
std::vector<std::uint8_t> encode_batch_end();
// Reads the data of block 0; an empty name means the end of the batch.
BatchHeader parse_batch_header(std::span<const std::uint8_t> data);

std::unique_ptr<Session> make_xmodem_sender(const SessionOptions& options);
std::unique_ptr<Session> make_xmodem_receiver(const SessionOptions& options);

}  // namespace vexengine
