// Errors of the launcher's own domain, and platform failures turned into exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace amb {

// An error the launcher raises itself: the domain "Ambrevo", a code and the message shown to the user.
class LauncherError : public std::runtime_error {
 public:
  LauncherError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  static const char* domain() { return "Ambrevo"; }

 private:
  int code_;
};

// A failure reported by the operating system: "<operation> <path>: <reason>".
class PlatformError : public std::runtime_error {
 public:
  PlatformError(const std::string& operation, const std::string& path, int err);
  PlatformError(const std::string& message, int err) : std::runtime_error(message), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

}  // namespace amb
