// Key encoder: key + modifiers + cursor mode -> bytes and names, and every refusal text.
#include <gtest/gtest.h>

#include <string>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalKeyEncoder.h"

namespace helvane {
namespace {

struct KeyCase {
  std::string key;
  // One golden row: the key text as given, the Ctrl, Alt and Shift flags, and app, the cursor mode
  // passed last; then the expected bytes, the normalized name (Key) and the display name.
  bool ctrl, alt, shift, app;
  // The normalized name keeps a printable key's own character but lower-cases named keys, so "^O"
  // gives "O", "o" gives "o", and "Spacebar" gives "space".
  std::string bytes, normalized, display;
};

class KeyTable : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, Encodes) {
  const KeyCase& c = GetParam();
  // The key text can carry its own modifiers ("^O", "M-U", " control + meta + a "), which add to
  // the flags passed here.
  TTerminalKeyEncoding e = EncodeTerminalKey(c.key, c.ctrl, c.alt, c.shift, c.app);
  EXPECT_EQ(e.Bytes, c.bytes) << c.key;
  EXPECT_EQ(e.Key, c.normalized) << c.key;
  EXPECT_EQ(e.DisplayKey, c.display) << c.key;
}

// The rows show how a modifier parameter is built as 1 plus Shift 1, Alt 2 and Ctrl 4: Shift+Up
// gives "1;2A", Alt+F24 gives "45;3~", Ctrl+End gives "1;5F" and Ctrl+Alt+Up gives "1;7A". Cursor
// mode switches only unmodified arrows, Home and End to ESC O. PageDown stays "\x1b[6~" in both
// modes. Alt alone prefixes ESC to the plain bytes.
const KeyCase kKeyCases[] = {
    {"o", true, false, false, false, "\x0f", "o", "Ctrl+O"},
    {"^O", false, false, false, false, "\x0f", "O", "Ctrl+O"},
    {"M-U", false, false, false, false, "\x1bU", "U", "Alt+U"},
    {"x", false, true, false, false, "\x1bx", "x", "Alt+X"},
    {"Ctrl+Shift+2", false, false, false, false, std::string(1, '\0'), "2", "Ctrl+Shift+2"},
    {" control + meta + a ", false, false, false, false, "\x1b\x01", "a", "Ctrl+Alt+A"},
    {"shift+a", false, false, false, false, "A", "a", "Shift+A"},
    {"'", false, false, true, false, "\"", "'", "Shift+'"},
    {"[", true, false, false, false, "\x1b", "[", "Ctrl+["},
    {"?", true, false, false, false, "\x7f", "?", "Ctrl+?"},
    {"space", true, false, false, false, std::string(1, '\0'), "space", "Ctrl+Space"},
    {"Spacebar", false, false, false, false, " ", "space", "Space"},
    {"+", false, false, false, false, "+", "+", "+"},
    {"up", false, false, false, false, "\x1b[A", "up", "Up"},
    {"up", false, false, false, true, "\x1bOA", "up", "Up"},
    {"ArrowUp", false, false, true, true, "\x1b[1;2A", "up", "Shift+Up"},
    {"up", true, true, false, false, "\x1b[1;7A", "up", "Ctrl+Alt+Up"},
    {"arrow_left", false, false, false, false, "\x1b[D", "left", "Left"},
    {"home", false, false, false, true, "\x1bOH", "home", "Home"},
    {"end", false, false, false, false, "\x1b[F", "end", "End"},
    {"end", true, false, false, true, "\x1b[1;5F", "end", "Ctrl+End"},
    {"ins", false, false, false, false, "\x1b[2~", "insert", "Insert"},
    {"del", false, false, true, false, "\x1b[3;2~", "delete", "Shift+Delete"},
    {"pgup", false, false, false, false, "\x1b[5~", "pageup", "PageUp"},
    {"pgdn", false, false, false, false, "\x1b[6~", "pagedown", "PageDown"},
    {"page-down", false, false, false, false, "\x1b[6~", "pagedown", "PageDown"},
    {"PageDown", false, false, false, true, "\x1b[6~", "pagedown", "PageDown"},
    {"F1", false, false, false, false, "\x1bOP", "f1", "F1"},
    {"f4", false, false, false, true, "\x1bOS", "f4", "F4"},
    {"F1", true, false, false, false, "\x1b[1;5P", "f1", "Ctrl+F1"},
    {"F5", false, false, false, false, "\x1b[15~", "f5", "F5"},
    {"F12", false, false, false, false, "\x1b[24~", "f12", "F12"},
    {"F12", false, false, true, false, "\x1b[24;2~", "f12", "Shift+F12"},
    {"F24", false, true, false, false, "\x1b[45;3~", "f24", "Alt+F24"},
    {"Return", false, false, false, false, "\r", "enter", "Enter"},
    {"enter", false, true, false, false, "\x1b\r", "enter", "Alt+Enter"},
    {"esc", false, false, false, false, "\x1b", "escape", "Escape"},
    {"escape", false, true, false, false, "\x1b\x1b", "escape", "Alt+Escape"},
    {"tab", false, false, false, false, "\t", "tab", "Tab"},
    {"tab", false, false, true, false, "\x1b[Z", "tab", "Shift+Tab"},
    {"tab", false, true, true, false, "\x1b\x1b[Z", "tab", "Alt+Shift+Tab"},
    {"bs", false, false, false, false, "\x7f", "backspace", "Backspace"},
    {"backspace", false, true, false, false, "\x1b\x7f", "backspace", "Alt+Backspace"},
};

// Runs Encodes once for each row of kKeyCases.
INSTANTIATE_TEST_SUITE_P(Golden, KeyTable, testing::ValuesIn(kKeyCases));

// Each refusal must throw ETerminalError whose what() text matches exactly.
TEST(TerminalKeyEncoder, RefusalsCarryExactTexts) {
  // Both a bare modifier name and a modifier named in the text that repeats a flag ("Shift" with
  // ctrl) get this text.
  const std::string modifierOnly =
      "PTY terminals do not expose modifier key-down/key-up events; combine the modifier with another key, "
      "e.g. key=\"o\", ctrl=true";
  struct Case {
    std::string key;
    bool ctrl, alt, shift;
    std::string error;
  } cases[] = {
      {"", false, false, false, "key must not be empty"},
      {"  \t", false, false, false, "key must not be empty"},
      {"ctrl", false, false, false, modifierOnly},
      {"Shift", true, false, false, modifierOnly},
      {"Hyper+x", false, false, false, "Unknown terminal key modifier: Hyper"},
      {"ctrl+ ", false, false, false, "terminal key after modifiers must not be empty"},
      {"F0", false, false, false, "Function key must be F1 through F24"},
      {"F25", false, false, false, "Function key must be F1 through F24"},
      {"f-1", false, false, false, "Function key must be F1 through F24"},
      {"f-", false, false, false, "Unsupported terminal key: f-"},
      {"enter", true, false, false,
       "Ctrl/Shift+Enter is not portably distinguishable in a classic VT stream; use plain enter"},
      {"escape", false, false, true,
       "Ctrl/Shift+Escape is not portably distinguishable in a classic VT stream; use plain escape"},
      {"tab", true, false, false, "Ctrl+Tab has no portable classic-VT encoding"},
      {"backspace", false, false, true, "Ctrl/Shift+Backspace has no portable classic-VT encoding"},
      {"\xC3\xA9", false, false, false, "Unsupported terminal key: \xC3\xA9"},
      {"  Foo ", false, false, false, "Unsupported terminal key:   Foo "},
      {"\x7f", false, false, false, "terminal_key supports printable ASCII characters; use terminal_write for UTF-8 text"},
      {"1", true, false, false, "Ctrl+1 has no portable VT control-byte encoding"},
  };
  for (const auto& c : cases) {
    try {
      // Cursor mode is off for every refusal case.
      EncodeTerminalKey(c.key, c.ctrl, c.alt, c.shift, false);
      // This line is reached only when nothing was thrown. An exception of another type escapes
      // the catch and fails the test on its own.
      ADD_FAILURE() << "no error for " << c.key;
    } catch (const ETerminalError& e) {
      // The message quotes the key as passed, untrimmed, as the "  Foo " case shows.
      EXPECT_EQ(std::string(e.what()), c.error) << c.key;
    }
  }
}

// Every alias, function-key code, shifted character and control byte, so a slip in any one entry
// of the tables shows.
TEST(TerminalKeyEncoder, EveryAliasFunctionKeyShiftAndControlMapping) {
  const std::pair<const char*, const char*> aliases[] = {
      {"return", "enter"},      {"esc", "escape"},         {"spacebar", "space"},     {"bs", "backspace"},
      {"del", "delete"},        {"ins", "insert"},         {"pgup", "pageup"},        {"page_up", "pageup"},
      {"page-up", "pageup"},    {"pgdn", "pagedown"},      {"pagedown", "pagedown"},  {"page_down", "pagedown"},
      {"page-down", "pagedown"}, {"arrowup", "up"},        {"arrow_up", "up"},        {"arrowdown", "down"},
      {"arrow_down", "down"},   {"arrowleft", "left"},     {"arrow_left", "left"},    {"arrowright", "right"},
      {"arrow_right", "right"},
  };
  // Aliases are checked only through the normalized Key, with no modifiers.
  for (const auto& [alias, name] : aliases) EXPECT_EQ(EncodeTerminalKey(alias, false, false, false, false).Key, name);

  // CSI codes for F5 to F24 in order, indexed by n - 5. The list skips numbers, so F12 reads
  // codes[7] = 24, which matches the golden F12 row.
  const int codes[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34, 42, 43, 44, 45};
  for (int n = 5; n <= 24; ++n) {
    const std::string key = "F" + std::to_string(n);
    const std::string code = std::to_string(codes[n - 5]);
    // Cursor mode is on here yet the bytes stay in CSI "~" form, so cursor mode does not touch F5
    // and above.
    EXPECT_EQ(EncodeTerminalKey(key, false, false, false, true).Bytes, "\x1b[" + code + "~") << key;
    // Ctrl plus Shift adds the parameter 6 (1 + 1 + 4).
    EXPECT_EQ(EncodeTerminalKey(key, true, false, true, false).Bytes, "\x1b[" + code + ";6~") << key;
  }

  const std::string unshifted = ",-./0123456789;=[\\]`'az";
  // Pairs with unshifted by index: '2' at index 6 maps to '@', and 'a' maps to 'A'. Both strings
  // hold 23 characters.
  const std::string shifted = "<_>?)!@#$%^&*(:+{|}~\"AZ";
  for (size_t i = 0; i < unshifted.size(); ++i) {
    EXPECT_EQ(EncodeTerminalKey(std::string(1, unshifted[i]), false, false, true, false).Bytes,
              std::string(1, shifted[i]))
        << unshifted[i];
  }
  // A character that is already shifted passes through unchanged under Shift.
  EXPECT_EQ(EncodeTerminalKey("A", false, false, true, false).Bytes, "A");
  EXPECT_EQ(EncodeTerminalKey("!", false, false, true, false).Bytes, "!");

  // Ctrl control bytes. The digits 2 to 8 give the same bytes as @, [, \, ], ^, _ and ?, and
  // upper- and lower-case letters give the same byte ('a' is 0x01, 'Z' is 0x1A).
  const std::pair<char, char> controls[] = {{'a', 0x01}, {'Z', 0x1A}, {'2', 0x00}, {'@', 0x00},
                                            {'3', 0x1B}, {'[', 0x1B}, {'4', 0x1C}, {'\\', 0x1C}, {'5', 0x1D},
                                            {']', 0x1D}, {'6', 0x1E}, {'^', 0x1E}, {'7', 0x1F}, {'_', 0x1F},
                                            {'8', 0x7F}, {'?', 0x7F}};
  for (const auto& [c, byte] : controls) {
    EXPECT_EQ(EncodeTerminalKey(std::string(1, c), true, false, false, false).Bytes, std::string(1, byte)) << c;
  }
  // These keys have no Ctrl byte in the mapping above, so Ctrl with them throws.
  for (const char* refused : {"9", "0", "-", "=", "~"}) {
    EXPECT_THROW(EncodeTerminalKey(refused, true, false, false, false), ETerminalError) << refused;
  }
}

// A "^" prefix sets Ctrl alongside the Alt flag rather than replacing it, and the result's Ctrl
// and Alt fields report the merged set.
TEST(TerminalKeyEncoder, ShorthandOnlyAddsModifiers) {
  TTerminalKeyEncoding e = EncodeTerminalKey("^c", false, true, false, false);
  EXPECT_TRUE(e.Ctrl);
  EXPECT_TRUE(e.Alt);
  // Alt puts ESC in front of Ctrl+C's 0x03.
  EXPECT_EQ(e.Bytes, "\x1b\x03");
  EXPECT_EQ(e.DisplayKey, "Ctrl+Alt+C");
}

}  // namespace
}  // namespace helvane
