/*
 * Feed runs a byte-by-byte state machine, and all its state lives in members, so a message may
 * arrive in chunks split anywhere. It tracks strings, escapes and nesting depth. For the top-level
 * object only, it also tracks whether a key or a value is being read. KeyRead flags the method,
 * result and error keys, and the id value's JSON text is copied as it passes. ResponseIdText then
 * combines these flags.
 */
#include "gateway/JsonRpcIdScanner.h"

namespace ostrakel {

namespace {

// Keys longer than this are none of the few the scan looks for.
constexpr size_t kMaximumKeyBytes = 8;

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void TJsonRpcIdScanner::KeyRead() {
  Part_ = tpAfterKey;
  if (Key_ == "method") HasMethod_ = true;
  if (Key_ == "result" || Key_ == "error") HasResult_ = true;
}

void TJsonRpcIdScanner::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    // This is taken before c is handled, so the opening brace itself is seen at depth 0 and only
    // the first object's own members count.
    const bool topLevel = IsObject_ && Depth_ == 1;
    if (InString_) {
      const bool capturingKey = topLevel && Part_ == tpKey;
      if (Escaped_) {
        Escaped_ = false;
      } else if (c == '\\') {
        Escaped_ = true;
      } else if (c == '"') {
        InString_ = false;
        if (capturingKey) {
          KeyRead();
        } else if (CapturingId_) {
          IdText_ += c;
          CapturingId_ = false;
          IdComplete_ = true;
        }
        continue;
      }
      // A key grows to at most 9 bytes: "methodology" stops as "methodolo" and matches none of the
      // keys KeyRead checks.
      if (capturingKey && Key_.size() <= kMaximumKeyBytes) Key_ += c;
      if (CapturingId_) {
        if (IdText_.size() < kMaximumIdBytes) {
          IdText_ += c;
        } else {
          IdUsable_ = false;
        }
      }
      continue;
    }
    const bool idValue = topLevel && Part_ == tpValue && Key_ == "id";
    // For "id":42, the 4 starts the capture, the 2 is added, and the comma completes it.
    if (CapturingId_ && (IsJsonBlank(c) || c == ',' || c == '}' || c == ']')) {
      // The end of a number, null, true or false.
      CapturingId_ = false;
      IdComplete_ = true;
    }
    if (IsJsonBlank(c)) continue;
    switch (c) {
      case '"':
        Started_ = true;
        InString_ = true;
        if (topLevel && Part_ == tpExpectKey) {
          Key_.clear();
          Part_ = tpKey;
        } else if (idValue) {
          IdText_.assign(1, '"');
          IdComplete_ = false;
          IdUsable_ = true;
          CapturingId_ = true;
          Part_ = tpAfterKey;  // the value has begun: nothing more to capture for this member
        }
        break;
      case '{':
      case '[':
        // The first non-blank byte decides: a top-level array, string or number leaves IsObject_
        // false and the result empty.
        if (!Started_) {
          Started_ = true;
          IsObject_ = c == '{';
        } else if (idValue) {
          IdUsable_ = false;  // an object or array is no id
          IdComplete_ = false;
          Part_ = tpAfterKey;
        }
        ++Depth_;
        break;
      case '}':
      case ']':
        --Depth_;
        break;
      case ':':
        if (topLevel) Part_ = tpValue;
        break;
      case ',':
        if (topLevel) Part_ = tpExpectKey;
        break;
      default:
        Started_ = true;
        if (idValue && !CapturingId_) {
          IdText_.clear();
          IdComplete_ = false;
          IdUsable_ = true;
          CapturingId_ = true;
          Part_ = tpAfterKey;
        }
        if (CapturingId_) {
          if (IdText_.size() < kMaximumIdBytes) {
            IdText_ += c;
          } else {
            IdUsable_ = false;
          }
        }
        break;
    }
  }
}

std::string TJsonRpcIdScanner::ResponseIdText() const {
  if (!IsObject_ || !IdComplete_ || !IdUsable_ || HasMethod_ || !HasResult_) return "";
  return IdText_;
}

}  // namespace ostrakel
