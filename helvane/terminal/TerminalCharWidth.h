// How many cells a character takes on a terminal: 0 for combining marks and other zero-width
// characters (they join the character before them), 2 for East Asian wide and fullwidth
// characters (CJK, most emoji), 1 for everything else. The answers are those of the C library's
// wcwidth in a UTF-8 locale (Unicode 14), taken from a built-in table instead: wcwidth depends on
// the process-wide locale, which a multi-threaded server cannot switch safely, and a table gives
// the same screen on every machine. Unassigned code points count 1, except in the blocks reserved
// for wide characters.
#pragma once

namespace helvane {

int TerminalCharWidth(char32_t ch);

}  // namespace helvane
