// Quoted texts as forms write them: "..." with \r \n \t \e \0 \\ \" and \xNN,
// so any byte survives a save and a load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlink::host {

std::string quoteText(std::string_view bytes);

// Parses one quoted text at the start of `text`; `used` gets the characters
// consumed. nullopt for a missing quote or a bad escape.
std::optional<std::string> unquoteText(std::string_view text, std::size_t& used);

}  // namespace vexlink::host
