// The interface a desktop backend (window list and actions, screen capture, input) plugs into, and
// the only backend this platform has, which supports none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/JsonText.h"

struct TDesktopCaptureResult {
  std::string mime_type;
  std::vector<uint8_t> image_bytes;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t source_width = 0;
  int32_t source_height = 0;
  int32_t quality = 0;  // 0 when not applicable
  uint64_t window_handle = 0;  // 0 when the capture is not of a window
  std::string window_title;
  std::string capture_method;
};

class TDesktopBackend {
 public:
  virtual ~TDesktopBackend() = default;
  virtual TJson ListWindows(const TJson& arguments) = 0;
  virtual TJson PerformWindowAction(const TJson& arguments) = 0;
  virtual void Capture(const TJson& arguments, uint32_t maximumImageBytes, TDesktopCaptureResult& result) = 0;
  virtual TJson SendInput(const TJson& arguments) = 0;
};

class TUnavailableDesktopBackend : public TDesktopBackend {
 public:
  TJson ListWindows(const TJson& arguments) override;
  TJson PerformWindowAction(const TJson& arguments) override;
  // Clears the result, then fails.
  void Capture(const TJson& arguments, uint32_t maximumImageBytes, TDesktopCaptureResult& result) override;
  TJson SendInput(const TJson& arguments) override;
};

// The backend of this platform.
std::unique_ptr<TDesktopBackend> CreateDesktopBackend();
