// One semantic key press (name plus Ctrl, Alt and Shift) as the bytes a VT/xterm-style terminal
// sends. Pure; every failure is an ETerminalError whose text tells the caller what to do instead.
#pragma once

#include <string>

namespace helvane {

struct TTerminalKeyEncoding {
  std::string Bytes;
  std::string Key;
  std::string DisplayKey;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
};

TTerminalKeyEncoding EncodeTerminalKey(const std::string& key, bool ctrl, bool alt, bool shift,
                                       bool applicationCursorKeys);

}  // namespace helvane
