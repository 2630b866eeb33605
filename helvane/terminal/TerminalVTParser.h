// Turns the bytes a program writes to its terminal into operations on a TTerminalScreen: UTF-8
// text, cursor-moving C0 controls, a few ESC sequences and the CSI sequences full-screen programs
// use. Colours and every other sequence are consumed without effect; queries are never answered.
// State survives between Feed calls, so a sequence split across chunks acts as if whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helvane {

class TTerminalScreen;

enum class TVTParserState { vpsGround, vpsEscape, vpsEscapeIntermediate, vpsCsi, vpsOsc, vpsOscEscape };

class TTerminalVTParser {
 public:
  static constexpr size_t kMaximumCsiBytes = 512;

  explicit TTerminalVTParser(TTerminalScreen* screen);

  void Feed(std::string_view data);
  void Reset();

  TVTParserState State() const { return State_; }

 private:
  void ProcessGroundByte(uint8_t byte);
  void ProcessPrintableByte(uint8_t byte);
  void FlushUtf8Pending(bool markIncomplete);
  void DispatchEscape(uint8_t byte);
  void DispatchCsi(uint8_t final);
  void HandlePrivateMode(bool enable, const std::vector<int32_t>& params);
  static std::vector<int32_t> ParseParams(std::string_view text);
  static int32_t Param(const std::vector<int32_t>& params, size_t index, int32_t def);

  TTerminalScreen* Screen_;
  TVTParserState State_ = TVTParserState::vpsGround;
  std::string CsiParams_;
  std::string Utf8Pending_;
  int Utf8Expected_ = 0;
};

}  // namespace helvane
