/*
 * Each desktop operation of the unavailable backend throws std::runtime_error, and the factory
 * always returns that backend, so callers must catch the exception to learn that a feature is
 * missing.
 */
#include "helvane/DesktopBackend.h"

#include <stdexcept>

TJson TUnavailableDesktopBackend::ListWindows(const TJson&) {
  throw std::runtime_error("Desktop window control is not implemented on this platform yet");
}

TJson TUnavailableDesktopBackend::PerformWindowAction(const TJson&) {
  throw std::runtime_error("Desktop window control is not implemented on this platform yet");
}

void TUnavailableDesktopBackend::Capture(const TJson&, uint32_t, TDesktopCaptureResult& result) {
  // The reset comes first so that a caller who catches the throw sees an empty result rather than
  // stale data.
  result = TDesktopCaptureResult();
  throw std::runtime_error("Desktop capture is not implemented on this platform yet");
}

TJson TUnavailableDesktopBackend::SendInput(const TJson&) {
  throw std::runtime_error("Desktop input is not implemented on this platform yet");
}

std::unique_ptr<TDesktopBackend> CreateDesktopBackend() { return std::make_unique<TUnavailableDesktopBackend>(); }
