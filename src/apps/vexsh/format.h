// How vexsh prints values: integers in decimal, text quoted so that every
// byte can be read back by the lexer.
#pragma once

#include <vexlink/vexlink.h>

#include <string>
#include <string_view>

namespace vexsh {

std::string quote(std::string_view bytes);
std::string formatValue(const vexlink::Value& value);

}  // namespace vexsh
