/*
 * Forwards each desktop call to the backend built by CreateDesktopBackend while holding lock_, so
 * at most one backend call runs at any moment.
 */
#include "helvane/DesktopRuntime.h"

TDesktopRuntime::TDesktopRuntime() : backend_(CreateDesktopBackend()) {}

TJson TDesktopRuntime::ListWindows(const TJson& arguments) {
  std::lock_guard<std::mutex> guard(lock_);
  return backend_->ListWindows(arguments);
}

TJson TDesktopRuntime::PerformWindowAction(const TJson& arguments) {
  std::lock_guard<std::mutex> guard(lock_);
  return backend_->PerformWindowAction(arguments);
}

TDesktopCaptureResult TDesktopRuntime::Capture(const TJson& arguments, uint32_t maximumImageBytes) {
  TDesktopCaptureResult result;
  std::lock_guard<std::mutex> guard(lock_);
  // The backend fills result in place, and the lock stays held until the function returns, so two
  // captures never overlap.
  backend_->Capture(arguments, maximumImageBytes, result);
  return result;
}

TJson TDesktopRuntime::SendInput(const TJson& arguments) {
  std::lock_guard<std::mutex> guard(lock_);
  return backend_->SendInput(arguments);
}
