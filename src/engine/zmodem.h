// ZModem sender and receiver cores: CRC-32 when the receiver offers it, full streaming with
// ZRPOS error recovery, and crash recovery: a receiver that holds part of an offered file asks
// for it from that length on.
#pragma once

#include <memory>

#include "session.h"

namespace vexengine {

std::unique_ptr<Session> make_zmodem_sender(const SessionOptions& options);
std::unique_ptr<Session> make_zmodem_receiver(const SessionOptions& options);

}  // namespace vexengine
