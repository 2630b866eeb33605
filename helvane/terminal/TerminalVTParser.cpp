/*
 * Runs the byte-at-a-time state machine the header declares. Feed routes each byte by State_ to
 * ground handling, escape dispatch, CSI collection or OSC skipping. In ground, bytes either drive
 * C0 screen operations or build up a UTF-8 character in Utf8Pending_, which FlushUtf8Pending turns
 * into a single PutChar. A CSI final byte sends the gathered parameter text through ParseParams
 * and Param to one TTerminalScreen call. Every effect goes through Screen_, which is dereferenced
 * without checks and must outlive the parser.
 */
#include "helvane/terminal/TerminalVTParser.h"

#include "helvane/terminal/TerminalScreen.h"
#include "runtime/Utf8Text.h"

namespace helvane {

namespace {

constexpr uint8_t kEsc = 0x1B;

// A continuation byte has its top two bits 10: for example 0xA9 & 0xC0 is 0x80.
bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The bytes a character takes, judged from its lead byte alone (0 for a byte that starts none). The
// parser gathers that many before decoding, so that a character split across writes still makes
// one, and an ill-formed sequence of that length makes a single '?'.
int SequenceLength(uint8_t lead) {
  // Only the high bits are tested: 0xC3 & 0xE0 is 0xC0, giving 2. Continuation bytes and 0xF8 to
  // 0xFF fall through to 0.
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The character a complete sequence shows: its code point, or '?' when it is ill-formed or one of
// the noncharacters U+FFFE and U+FFFF.
char32_t ShownCharacter(std::string_view bytes) {
  const TUtf8Sequence s = DecodeUtf8At(bytes, 0);
  // A decode that consumes fewer bytes than were gathered also shows '?', so a sequence never
  // leaves stray bytes behind.
  if (!s.WellFormed || s.Length != bytes.size() || s.CodePoint == 0xFFFE || s.CodePoint == 0xFFFF) return U'?';
  return static_cast<char32_t>(s.CodePoint);
}

}  // namespace

// Reset puts the parser in ground with empty buffers before any Feed.
TTerminalVTParser::TTerminalVTParser(TTerminalScreen* screen) : Screen_(screen) { Reset(); }

// Clears only the parser's own state. The screen is left alone except by ESC c, which resets both.
void TTerminalVTParser::Reset() {
  State_ = TVTParserState::vpsGround;
  CsiParams_.clear();
  Utf8Pending_.clear();
  Utf8Expected_ = 0;
}

void TTerminalVTParser::Feed(std::string_view data) {
  for (char c : data) {
    uint8_t byte = static_cast<uint8_t>(c);
    switch (State_) {
      case TVTParserState::vpsGround:
        ProcessGroundByte(byte);
        break;
      case TVTParserState::vpsEscape:
        DispatchEscape(byte);
        break;
      case TVTParserState::vpsEscapeIntermediate:
        // The byte after an intermediate, as in ESC ( B, is swallowed whatever it is.
        State_ = TVTParserState::vpsGround;
        break;
      case TVTParserState::vpsCsi:
        // A byte from 0x40 to 0x7E ends the sequence. The parameters are cleared so the next CSI
        // starts empty.
        if (byte >= 0x40 && byte <= 0x7E) {
          DispatchCsi(byte);
          CsiParams_.clear();
          // ESC c inside a dispatch cannot happen here, so ground is always right.
          State_ = TVTParserState::vpsGround;
        } else if (byte == kEsc) {
          // An ESC inside a CSI abandons it and begins a new escape.
          CsiParams_.clear();
          State_ = TVTParserState::vpsEscape;
        } else if (CsiParams_.size() < kMaximumCsiBytes) {
          CsiParams_.push_back(static_cast<char>(byte));
        }
        break;
      case TVTParserState::vpsOsc:
        // An OSC ends at BEL or at ESC followed by a backslash. Everything else in it is
        // discarded.
        if (byte == 0x07) {
          State_ = TVTParserState::vpsGround;
        } else if (byte == kEsc) {
          State_ = TVTParserState::vpsOscEscape;
        }
        break;
      case TVTParserState::vpsOscEscape:
        // A repeated ESC keeps waiting for the backslash. Any other byte returns to the OSC body
        // rather than ending it.
        if (byte == '\\') {
          State_ = TVTParserState::vpsGround;
        } else if (byte != kEsc) {
          State_ = TVTParserState::vpsOsc;
        }
        break;
    }
  }
}

// NUL and BEL are dropped without touching a pending character. Cursor controls and ESC first
// flush it as incomplete, so a cut character shows as '?' before the cursor moves.
void TTerminalVTParser::ProcessGroundByte(uint8_t byte) {
  switch (byte) {
    case 0x00:
    case 0x07:
      return;
    case 0x08:
      FlushUtf8Pending(true);
      Screen_->Backspace();
      return;
    case 0x09:
      FlushUtf8Pending(true);
      Screen_->Tab();
      return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      FlushUtf8Pending(true);
      Screen_->LineFeed();
      return;
    case 0x0D:
      FlushUtf8Pending(true);
      Screen_->CarriageReturn();
      return;
    case kEsc:
      FlushUtf8Pending(true);
      State_ = TVTParserState::vpsEscape;
      return;
    default:
      if (byte < 0x20) return;  // other C0 controls: ignored, a pending character stays pending
      ProcessPrintableByte(byte);
  }
}

// A pending sequence grows with each continuation and is shown once it reaches Utf8Expected_: C3
// then A9 flushes at size 2. Any other byte shows '?' for the cut sequence and is then handled
// itself: C3 41 gives '?' then 'A'.
void TTerminalVTParser::ProcessPrintableByte(uint8_t byte) {
  if (Utf8Expected_ > 0) {
    if (IsContinuation(byte)) {
      Utf8Pending_.push_back(static_cast<char>(byte));
      if (static_cast<int>(Utf8Pending_.size()) == Utf8Expected_) FlushUtf8Pending(false);
      return;
    }
    FlushUtf8Pending(true);
  }
  if (byte < 0x80) {
    Screen_->PutChar(byte);
  } else if (const int length = SequenceLength(byte); length > 0) {
    Utf8Pending_.assign(1, static_cast<char>(byte));
    Utf8Expected_ = length;
  } else {
    // A stray continuation byte or an invalid lead shows '?' at once.
    Screen_->PutChar(U'?');
  }
}

// A complete character is always shown. An incomplete one shows '?' only when markIncomplete is
// set, and is otherwise discarded. Both paths leave the buffer empty.
void TTerminalVTParser::FlushUtf8Pending(bool markIncomplete) {
  if (Utf8Pending_.empty()) return;
  if (static_cast<int>(Utf8Pending_.size()) >= Utf8Expected_) {
    // The whole character goes to the screen, whatever its width (emoji included).
    Screen_->PutChar(ShownCharacter(Utf8Pending_));
  } else if (markIncomplete) {
    Screen_->PutChar(U'?');
  }
  Utf8Pending_.clear();
  Utf8Expected_ = 0;
}

void TTerminalVTParser::DispatchEscape(uint8_t byte) {
  // Ground is set first, so only the cases that enter another state set one. ESC c resets the
  // parser after the screen, which also ends in ground.
  State_ = TVTParserState::vpsGround;
  switch (byte) {
    case '#':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
      State_ = TVTParserState::vpsEscapeIntermediate;
      break;
    case '7':
      Screen_->SaveCursor();
      break;
    case '8':
      Screen_->RestoreCursor();
      break;
    case 'D':
      Screen_->LineFeed();
      break;
    case 'E':
      Screen_->NextLine();
      break;
    case 'M':
      Screen_->ReverseIndex();
      break;
    case '[':
      CsiParams_.clear();
      State_ = TVTParserState::vpsCsi;
      break;
    case ']':
      State_ = TVTParserState::vpsOsc;
      break;
    case 'c':
      Screen_->Reset();
      Reset();
      break;
    default:
      break;
  }
}

// Splits on ';' and always returns at least one entry: "" gives {0}, and "5;;-3" gives {5,0,-3}. A
// field with any stray character, such as "2x", gives 0.
std::vector<int32_t> TTerminalVTParser::ParseParams(std::string_view text) {
  std::vector<int32_t> params;
  size_t start = 0;
  while (true) {
    size_t end = text.find(';', start);
    std::string_view field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A field converts only as a whole (optional sign, digits, within 32 bits); anything else is 0.
    int64_t value = 0;
    bool ok = !field.empty();
    size_t i = 0;
    bool negative = false;
    if (ok && (field[0] == '+' || field[0] == '-')) {
      negative = field[0] == '-';
      i = 1;
      ok = field.size() > 1;
    }
    for (; ok && i < field.size(); ++i) {
      char c = field[i];
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
      // Accumulation stops once past 2^31, so the int64 cannot overflow. 2147483648 itself is kept
      // so that "-2147483648" fits; "+2147483648" is zeroed below.
      if (value > 2147483648LL) ok = false;
    }
    if (ok && negative) value = -value;
    if (!ok || value > 2147483647LL || value < -2147483648LL) value = 0;
    params.push_back(static_cast<int32_t>(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return params;
}

int32_t TTerminalVTParser::Param(const std::vector<int32_t>& params, size_t index, int32_t def) {
  // A zero and a missing parameter both take the default, so CSI 0 A moves up one, like CSI A.
  if (index < params.size() && params[index] != 0) return params[index];
  return def;
}

void TTerminalVTParser::DispatchCsi(uint8_t final) {
  std::string_view text = CsiParams_;
  char prefix = 0;
  // A leading private marker is stripped. Only '?' with h or l changes the outcome; with any other
  // final, the prefixed sequence acts as the unprefixed one.
  if (!text.empty() && (text[0] == '!' || text[0] == '=' || text[0] == '>' || text[0] == '?')) {
    prefix = text[0];
    text.remove_prefix(1);
  }
  std::vector<int32_t> p = ParseParams(text);
  TTerminalScreen& s = *Screen_;
  switch (final) {
    case '@': s.InsertCharacters(Param(p, 0, 1)); break;
    case 'A': s.CursorUp(Param(p, 0, 1)); break;
    case 'B': s.CursorDown(Param(p, 0, 1)); break;
    case 'C': s.CursorForward(Param(p, 0, 1)); break;
    case 'D': s.CursorBackward(Param(p, 0, 1)); break;
    case 'E': s.CursorNextLine(Param(p, 0, 1)); break;
    case 'F': s.CursorPreviousLine(Param(p, 0, 1)); break;
    case 'G':
    case '`': s.CursorHorizontalAbsolute(Param(p, 0, 1)); break;
    case 'H':
    case 'f': s.CursorPosition(Param(p, 0, 1), Param(p, 1, 1)); break;
    case 'J': s.EraseInDisplay(Param(p, 0, 0)); break;
    case 'K': s.EraseInLine(Param(p, 0, 0)); break;
    case 'L': s.InsertLines(Param(p, 0, 1)); break;
    case 'M': s.DeleteLines(Param(p, 0, 1)); break;
    case 'P': s.DeleteCharacters(Param(p, 0, 1)); break;
    case 'S': s.ScrollUp(Param(p, 0, 1)); break;
    case 'T': s.ScrollDown(Param(p, 0, 1)); break;
    case 'X': s.EraseCharacters(Param(p, 0, 1)); break;
    case 'd': s.CursorVerticalAbsolute(Param(p, 0, 1)); break;
    case 'h':
      if (prefix == '?') HandlePrivateMode(true, p);
      break;
    case 'l':
      if (prefix == '?') HandlePrivateMode(false, p);
      break;
    // With no parameters the region runs from row 1 to s.Rows().
    case 'r': s.SetScrollRegion(Param(p, 0, 1), Param(p, 1, s.Rows())); break;
    case 's': s.SaveCursor(); break;
    case 'u': s.RestoreCursor(); break;
    default: break;
  }
}

void TTerminalVTParser::HandlePrivateMode(bool enable, const std::vector<int32_t>& params) {
  TTerminalScreen& s = *Screen_;
  // Listed modes apply in order: ?1;1049h sets cursor keys and then switches screens.
  for (int32_t mode : params) {
    switch (mode) {
      case 1:
        s.SetApplicationCursorKeys(enable);
        break;
      case 47:
      case 1047:
        s.SetAlternateScreen(enable, enable);
        break;
      case 1049:
        // Mode 1049 saves the cursor before entering the alternate screen and restores it after
        // leaving, so the order of the two calls flips between enable and disable.
        if (enable) {
          s.SaveCursor();
          s.SetAlternateScreen(true, true);
        } else {
          s.SetAlternateScreen(false, false);
          s.RestoreCursor();
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace helvane
