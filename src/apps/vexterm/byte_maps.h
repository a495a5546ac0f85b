// picocom's character maps, for bytes going out (--omap) and coming in
// (--imap): a set of flags, each naming what one kind of byte becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexterm {

using ByteMaps = unsigned;

// "crlf,delbs" -> their flags; nullopt, with the unknown name in `unknown`,
// for a name picocom does not have.
std::optional<ByteMaps> parseByteMaps(std::string_view text, std::string& unknown);
// The names, for help texts: "crlf crcrlf ...".
std::string byteMapNames();
// Appends what `byte` becomes under `maps` (nothing, itself, one or two
// bytes, or its hex code as "[0d]"). The first map that takes the byte wins,
// in picocom's order.
void applyByteMaps(ByteMaps maps, char byte, std::string& out);

}  // namespace vexterm
