#pragma once
// The event log: one line per event in "vpn.log" of the role's directory. It never fails its caller.
// Values are written with their control characters escaped, so none can end a line early.
#include <string>
#include <string_view>

#include "base/format.h"

namespace client {

// Installs the sink: later lines are appended to DIR/vpn.log.
void SetLog(const std::string& dir);

// Writes one line with the current UTC time stamp; dropped silently before SetLog or on failure.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(base::formatEvent(fmt, args...));
}
template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  logLine(base::formatEvent(fmt, args...));
}

// RFC 3339 UTC to the second, e.g. 2026-03-01T08:15:42Z.
std::string utcStamp(int64_t unixSeconds);

}  // namespace client
