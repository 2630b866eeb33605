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

// Length of the longest prefix of bytes that does not end inside a UTF-8 sequence whose
// remaining bytes are present after it; used to keep read windows on character boundaries.
// (Ill-formed bytes are made fit for JSON by the runtime's RepairUtf8.)
size_t TerminalUtf8SafeCut(std::string_view bytes, size_t cut);

}  // namespace helvane
