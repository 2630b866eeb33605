// Reads a JSON-RPC message piece by piece without keeping it, and remembers only what names the
// call it answers: its top-level "id" and whether it has a "method", "result" or "error". Used for
// a child's line that is too long to hold, so that the request waiting for it can still be failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrakel {

class TJsonRpcIdScanner {
 public:
  void Feed(std::string_view bytes);
  // The JSON text of the top-level "id" when the text looks like a response (an object with an
  // id, a result or an error, and no method); empty otherwise, or when the id is not a short
  // string, number or null.
  std::string ResponseIdText() const;

 private:
  // The longest id text kept; a longer one names no call the gateway would have sent.
  static constexpr size_t kMaximumIdBytes = 1024;
  // Where the scan stands among the members of the top-level object.
  enum TPart { tpExpectKey, tpKey, tpAfterKey, tpValue };

  void KeyRead();

  bool Started_ = false;
  int Depth_ = 0;
  bool InString_ = false;
  bool Escaped_ = false;
  bool IsObject_ = false;
  TPart Part_ = tpExpectKey;
  std::string Key_;        // the top-level key being read or just read
  bool CapturingId_ = false;
  std::string IdText_;
  bool IdComplete_ = false;
  bool IdUsable_ = true;
  bool HasMethod_ = false;
  bool HasResult_ = false;
};

}  // namespace ostrakel
