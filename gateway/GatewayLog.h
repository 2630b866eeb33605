// The gateway's logger: time-stamped lines to standard output and, optionally, a log file.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace ostrakel {

enum TGatewayLogLevel { gllNone, gllInfo, gllDebug };

// "none"/"quiet" -> gllNone, "debug" -> gllDebug, anything else -> gllInfo (trimmed, any case).
TGatewayLogLevel ParseGatewayLogLevel(std::string_view text);
std::string GatewayLogLevelName(TGatewayLogLevel level);

// Formats a local time stamp as "yyyy-mm-dd hh:nn:ss.zzz".
std::string GatewayLogTimeStamp();

class TGatewayLogger {
 public:
  // Opens (or creates) the file for appending when a name is given; raises when it cannot.
  TGatewayLogger(TGatewayLogLevel level, const std::string& fileName);
  ~TGatewayLogger();
  TGatewayLogger(const TGatewayLogger&) = delete;
  TGatewayLogger& operator=(const TGatewayLogger&) = delete;

  TGatewayLogLevel Level() const { return Level_; }
  const std::string& FileName() const { return FileName_; }

  void WriteLine(std::string_view tag, std::string_view message);
  void Info(std::string_view message);
  void Debug(std::string_view message);
  void Error(std::string_view message);
  bool DebugEnabled() const { return Level_ == gllDebug; }

 private:
  TGatewayLogLevel Level_;
  std::mutex Lock_;
  std::string FileName_;
  int Stream_ = -1;
};

}  // namespace ostrakel
