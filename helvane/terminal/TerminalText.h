// Raw terminal bytes made readable for a tool result.
#pragma once

#include <string>
#include <string_view>

namespace helvane {

// Drops escape sequences, OSC strings and control bytes (keeping HT, LF and CR), then turns CR LF
// and lone CR into LF. Keeps no state between calls.
std::string TerminalOutputForMcpText(std::string_view raw);

// Every CR LF pair becomes LF, then every remaining CR becomes LF.
std::string NormalizeTerminalLineEnds(std::string_view text);

// Where a read window of `cut` bytes over `bytes` ends so that it never splits a character:
// before a character that straddles the cut, or, when that character starts the window, after it
// (so every read makes progress on a character boundary; at most 3 bytes past the cut). A
// character that `bytes` holds only in part is not split by the window either: it is left to a
// later read, or, when it starts the window, the part there is is returned. Ill-formed bytes are
// cut anywhere (the runtime's RepairUtf8 makes them fit for JSON).
size_t TerminalUtf8SafeCut(std::string_view bytes, size_t cut);

}  // namespace helvane
