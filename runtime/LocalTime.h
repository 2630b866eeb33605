// Local wall-clock time stamps for log lines.
#pragma once

#include <chrono>
#include <string>

// "yyyy-mm-dd hh:nn:ss.zzz" in local time, e.g. "2026-03-01 09:05:07.042".
std::string LocalTimestamp();
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when);
