#include "client/netcheck/echo.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/ipaddr.h"
#include "client/clock.h"
#include "client/hooks.h"

namespace client {
namespace {

std::mutex echoMu;
std::string echoAddr;
WallTime echoAt{};

}  // namespace

std::string parseEcho(std::string_view reply) {
  auto s = base::trimSpace(reply);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  auto ip = base::parseIPv4(s);
  if (!ip) return {};
  uint8_t a = uint8_t(*ip >> 24), b = uint8_t(*ip >> 16), c = uint8_t(*ip >> 8), d = uint8_t(*ip);
  bool reserved = a == 127 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
                  (a == 169 && b == 254) || (a == 0 && b == 0 && c == 0 && d == 0);
  if (reserved) return {};
  return base::ipv4Text(*ip);
}

void rememberEcho(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard<std::mutex> g(echoMu);
  echoAddr = address;
  echoAt = clock().now();
}

std::string cachedEcho() {
  {
    std::lock_guard<std::mutex> g(echoMu);
    if (!echoAddr.empty() && clock().now() - echoAt < std::chrono::seconds(30)) return echoAddr;
  }
  auto echo = hooks().echo;
  std::string addr = echo ? echo() : std::string();
  rememberEcho(addr);
  return addr;
}

void forgetEcho() {
  std::lock_guard<std::mutex> g(echoMu);
  echoAddr.clear();
  echoAt = {};
}

}  // namespace client
