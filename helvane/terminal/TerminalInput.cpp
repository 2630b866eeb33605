/*
 * Builds the bytes typed into a terminal, with CR for Enter, and normalises line ends of input
 * shown back.
 */
#include "helvane/terminal/TerminalInput.h"

#include "helvane/terminal/TerminalText.h"

namespace helvane {

std::string BuildTerminalInput(std::string_view text, bool pressEnter) {
  std::string bytes(text);
  if (pressEnter) bytes.push_back('\r');
  return bytes;
}

std::string TerminalInputForMcpText(std::string_view raw) { return NormalizeTerminalLineEnds(raw); }

}  // namespace helvane
