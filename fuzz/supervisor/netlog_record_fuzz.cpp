// Queue lines and echo replies: decoding never crashes, and a decoded record survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/netcheck/echo.h"
#include "client/netlog/netlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = client::NetlogRecord::decode(text)) {
    auto again = client::NetlogRecord::decode(r->encode());
    if (!again || again->encode() != r->encode()) std::abort();
  }
  if (auto t = client::parseHour(text)) {
    if (client::hourText(*t) != text) std::abort();  // an hour prints back as itself
  }
  (void)client::pendingFresh(text, client::WallTime(std::chrono::seconds(1772352000)));
  auto ip = client::parseEcho(text);
  if (!ip.empty() && client::parseEcho(ip) != ip) std::abort();
  return 0;
}
