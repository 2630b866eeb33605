// Serialises every desktop backend call across the connection threads.
#pragma once

#include <memory>
#include <mutex>

#include "helvane/DesktopBackend.h"

class TDesktopRuntime {
 public:
  TDesktopRuntime();

  TJson ListWindows(const TJson& arguments);
  TJson PerformWindowAction(const TJson& arguments);
  TDesktopCaptureResult Capture(const TJson& arguments, uint32_t maximumImageBytes);
  TJson SendInput(const TJson& arguments);

 private:
  // Guards backend_ for the length of one backend call, serialising them across the connection
  // threads; never held together with another lock of the server. It outlives the backend: it is
  // set up first and released after the backend is freed.
  std::mutex lock_;
  std::unique_ptr<TDesktopBackend> backend_;
};
