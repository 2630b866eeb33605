// The bytes terminal_write types, and the input as shown back to the caller.
#pragma once

#include <string>
#include <string_view>

namespace helvane {

// The text's bytes unchanged, followed by one CR when pressEnter is set.
std::string BuildTerminalInput(std::string_view text, bool pressEnter);

// Input with its line ends normalised (CR LF and CR become LF); control bytes stay.
std::string TerminalInputForMcpText(std::string_view raw);

}  // namespace helvane
