/*
 * Turns a key description into terminal bytes in steps. Modifier shorthand only switches the Ctrl,
 * Alt and Shift flags on. Aliases then map the lower-cased name to one canonical name, and bare
 * modifier names are rejected. The name then picks one family: function keys, Enter, Escape, Tab,
 * Backspace, cursor keys, tilde keys, or a single printable character. Keys sent as CSI sequences
 * carry every modifier in one xterm parameter, while the simple keys take Alt as a leading ESC.
 */
#include "helvane/terminal/TerminalKeyEncoder.h"

#include <map>
#include <vector>

#include "runtime/AsciiText.h"
#include "helvane/terminal/TerminalError.h"

namespace helvane {

namespace {

const std::string kEsc = "\x1b";
const std::string kCsi = "\x1b[";
const std::string kSs3 = "\x1bO";

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Keys are lower-cased spellings, since the lookup is done on AsciiLower of the name; a name
// absent here is used as it stands.
const std::map<std::string, std::string>& Aliases() {
  static const std::map<std::string, std::string> aliases = {
      {"return", "enter"},      {"esc", "escape"},          {"spacebar", "space"},    {"bs", "backspace"},
      {"del", "delete"},        {"ins", "insert"},          {"pgup", "pageup"},       {"page_up", "pageup"},
      {"page-up", "pageup"},    {"pgdn", "pagedown"},       {"page_down", "pagedown"}, {"page-down", "pagedown"},
      {"arrowup", "up"},        {"arrow_up", "up"},         {"arrowdown", "down"},    {"arrow_down", "down"},
      {"arrowleft", "left"},    {"arrow_left", "left"},     {"arrowright", "right"},  {"arrow_right", "right"},
  };
  return aliases;
}

// Maps a character to its shifted form by position in the two strings, as on a US layout: '1' sits
// at index 5 in `from`, so it becomes '!'. Lower-case letters become upper-case; anything else
// comes back unchanged.
char ShiftCharacter(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  static const std::string from = ",-./0123456789;=[\\]`'";
  static const std::string to = "<_>?)!@#$%^&*(:+{|}~\"";
  size_t at = from.find(c);
  return at == std::string::npos ? c : to[at];
}

// The control byte for c, or -1 when there is none.
int ControlByte(char c) {
  // Letters of either case give 1 to 26, so 'c' and 'C' both give 0x03.
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
  switch (c) {
    // Digits and punctuation follow the classic VT table: Ctrl+2, Ctrl+Space and Ctrl+@ give NUL,
    // Ctrl+3 gives ESC, and Ctrl+8 gives DEL.
    case ' ': case '2': case '@': return 0x00;
    case '3': case '[': return 0x1B;
    case '4': case '\\': return 0x1C;
    case '5': case ']': return 0x1D;
    case '6': case '^': return 0x1E;
    case '7': case '_': return 0x1F;
    case '8': case '?': return 0x7F;
    default: return -1;
  }
}

// Parses "f<integer>" (an optional sign, then digits); returns true with n set when the name has
// that shape, so f0, f25 and f-1 are all function keys out of range rather than unknown keys.
bool FunctionKeyNumber(const std::string& name, int& n) {
  // A lone "f" is not a function key; it falls through to the single-character path as the letter
  // f.
  if (name.size() < 2 || name[0] != 'f') return false;
  size_t i = 1;
  bool negative = false;
  if (name[i] == '-' || name[i] == '+') {
    negative = name[i] == '-';
    ++i;
  }
  if (i == name.size()) return false;
  long long value = 0;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    // Stops growing once value reaches 1000, so a long digit string cannot overflow: "f99999"
    // stops at 9999 and is then reported as out of range.
    if (value < 1000) value = value * 10 + (name[i] - '0');
  }
  n = static_cast<int>(negative ? -value : value);
  return true;
}

std::string DisplayName(const std::string& name) {
  // "f5" becomes "F5" and "a" becomes "A".
  if (name.size() == 1 || name[0] == 'f') return Upper(name);
  if (name == "pageup") return "PageUp";
  if (name == "pagedown") return "PageDown";
  std::string display = name;
  // Other names get only their first letter capitalised, so "enter" becomes "Enter".
  if (!display.empty() && display[0] >= 'a' && display[0] <= 'z') display[0] = static_cast<char>(display[0] - 'a' + 'A');
  return display;
}

}  // namespace

TTerminalKeyEncoding EncodeTerminalKey(const std::string& key, bool ctrl, bool alt, bool shift,
                                       bool applicationCursorKeys) {
  std::string trimmed = TrimBlanks(key);
  if (trimmed.empty()) throw ETerminalError("key must not be empty");

  // 1. Modifier shorthand: ^X, M-x, and Ctrl+Alt+x forms only switch flags on.
  std::string name = trimmed;
  // Exactly two characters: "^c" sets ctrl and leaves "c".
  if (trimmed.size() == 2 && trimmed[0] == '^') {
    ctrl = true;
    name = trimmed.substr(1);
  } else if (trimmed.size() >= 3 && (trimmed[0] == 'm' || trimmed[0] == 'M') && trimmed[1] == '-') {
    alt = true;
    name = trimmed.substr(2);
  } else if (trimmed != "+" && trimmed.find('+') != std::string::npos) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t at = trimmed.find('+', start);
      parts.push_back(trimmed.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    if (parts.size() >= 2) {
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string modifier = AsciiLower(TrimBlanks(parts[i]));
        if (modifier == "ctrl" || modifier == "control") {
          ctrl = true;
        } else if (modifier == "alt" || modifier == "meta") {
          alt = true;
        } else if (modifier == "shift") {
          shift = true;
        } else {
          throw ETerminalError("Unknown terminal key modifier: " + parts[i]);
        }
      }
      name = TrimBlanks(parts.back());
      if (name.empty()) throw ETerminalError("terminal key after modifiers must not be empty");
    }
  }
  // Keeps the case as written, so a single character stays 'A' or 'a' while the lower-cased name
  // is used for lookups.
  const std::string asWritten = name;

  // 2. Aliases.
  std::string normalized = AsciiLower(TrimBlanks(name));
  auto alias = Aliases().find(normalized);
  if (alias != Aliases().end()) normalized = alias->second;

  // 3. Names that cannot be sent.
  if (normalized.empty()) throw ETerminalError("key must not be empty");
  if (normalized == "ctrl" || normalized == "control" || normalized == "alt" || normalized == "meta" ||
      normalized == "shift") {
    throw ETerminalError(
        "PTY terminals do not expose modifier key-down/key-up events; combine the modifier with another key, "
        "e.g. key=\"o\", ctrl=true");
  }

  TTerminalKeyEncoding enc;
  enc.Ctrl = ctrl;
  enc.Alt = alt;
  enc.Shift = shift;
  auto setNames = [&](const std::string& keyName) {
    enc.Key = keyName;
    enc.DisplayKey = std::string(ctrl ? "Ctrl+" : "") + (alt ? "Alt+" : "") + (shift ? "Shift+" : "") +
                     DisplayName(keyName);
  };
  setNames(normalized);

  const bool modified = ctrl || alt || shift;
  // The xterm modifier parameter is 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl; Ctrl+Shift gives
  // 6, so Ctrl+Shift+Up becomes ESC [1;6A.
  const std::string m = std::to_string(1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0));
  // Only the branches without a modifier parameter use this prefix; CSI sequences fold Alt into m
  // instead.
  const std::string altPrefix = alt ? kEsc : "";

  // 5. Bytes.
  int fn = 0;
  // CSI codes for F5 through F24, indexed by fn - 5: F5 takes 15 and sends ESC [15~.
  static const int kFunctionCodes[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26,
                                       28, 29, 31, 32, 33, 34, 42, 43, 44, 45};
  static const std::map<std::string, char> kCursor = {{"up", 'A'}, {"down", 'B'}, {"right", 'C'}, {"left", 'D'},
                                                      {"home", 'H'}, {"end", 'F'}};
  static const std::map<std::string, int> kTilde = {{"insert", 2}, {"delete", 3}, {"pageup", 5}, {"pagedown", 6}};

  if (FunctionKeyNumber(normalized, fn)) {
    if (fn < 1 || fn > 24) throw ETerminalError("Function key must be F1 through F24");
    if (fn <= 4) {
      // F1 to F4 use the letters P to S: a plain F2 sends ESC O Q, and a modified one sends CSI
      // 1;m Q.
      char letter = static_cast<char>('P' + fn - 1);
      enc.Bytes = modified ? kCsi + "1;" + m + letter : kSs3 + letter;
    } else {
      std::string code = std::to_string(kFunctionCodes[fn - 5]);
      enc.Bytes = modified ? kCsi + code + ";" + m + "~" : kCsi + code + "~";
    }
  } else if (normalized == "enter") {
    if (ctrl || shift) {
      throw ETerminalError(
          "Ctrl/Shift+Enter is not portably distinguishable in a classic VT stream; use plain enter");
    }
    enc.Bytes = altPrefix + "\r";
  } else if (normalized == "escape") {
    if (ctrl || shift) {
      throw ETerminalError(
          "Ctrl/Shift+Escape is not portably distinguishable in a classic VT stream; use plain escape");
    }
    enc.Bytes = altPrefix + kEsc;
  } else if (normalized == "tab") {
    if (ctrl) throw ETerminalError("Ctrl+Tab has no portable classic-VT encoding");
    enc.Bytes = altPrefix + (shift ? kCsi + "Z" : "\t");
  } else if (normalized == "backspace") {
    if (ctrl || shift) throw ETerminalError("Ctrl/Shift+Backspace has no portable classic-VT encoding");
    enc.Bytes = altPrefix + "\x7f";
  } else if (auto cursor = kCursor.find(normalized); cursor != kCursor.end()) {
    if (modified) {
      enc.Bytes = kCsi + "1;" + m + cursor->second;
    } else {
      enc.Bytes = (applicationCursorKeys ? kSs3 : kCsi) + cursor->second;
    }
  } else if (auto tilde = kTilde.find(normalized); tilde != kTilde.end()) {
    std::string code = std::to_string(tilde->second);
    enc.Bytes = modified ? kCsi + code + ";" + m + "~" : kCsi + code + "~";
  } else if (normalized == "space" || asWritten.size() == 1) {
    char c = ' ';
    if (normalized != "space") {
      c = asWritten[0];
      // Names the key by its written case, so Shift+A shows as "A" rather than "a".
      setNames(asWritten);
    }
    // A multibyte UTF-8 character is longer than one byte and was already rejected as unsupported;
    // this stops control bytes and single bytes of 0x80 or more.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      throw ETerminalError("terminal_key supports printable ASCII characters; use terminal_write for UTF-8 text");
    }
    // Shift is applied before Ctrl, so Ctrl+Shift+2 turns '2' into '@' and sends NUL.
    if (shift) c = ShiftCharacter(c);
    std::string bytes(1, c);
    if (ctrl) {
      int control = ControlByte(c);
      if (control < 0) throw ETerminalError("Ctrl+" + asWritten + " has no portable VT control-byte encoding");
      bytes.assign(1, static_cast<char>(control));
    }
    enc.Bytes = altPrefix + bytes;
  } else {
    throw ETerminalError("Unsupported terminal key: " + key);
  }
  if (enc.Bytes.empty()) throw ETerminalError("Could not encode terminal key " + key);
  return enc;
}

}  // namespace helvane
