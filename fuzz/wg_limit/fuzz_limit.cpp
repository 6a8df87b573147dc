// Any sequence of handshakes from a few addresses (IPv4, the same as IPv4-mapped IPv6, IPv6)
// at any pace: no address ever gets more than the burst plus the refill of the time between,
// and an address quiet long enough to refill the burst is always let through.
#include <cstdlib>
#include <map>
#include <vector>

#include "wg/rate_limit.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kCost = 1'000'000'000 / wg::HandshakeLimiter::kPerSecond;

os::Endpoint endpoint(uint8_t b, int& key) {
  os::Endpoint e;
  int addr = b & 3;
  key = addr;
  switch ((b >> 2) & 3) {
    case 0:
      e.addr[0] = 192, e.addr[3] = uint8_t(addr);
      break;
    case 1:  // the same address, IPv4-mapped
      e.v6 = true, e.addr[10] = e.addr[11] = 0xff, e.addr[12] = 192, e.addr[15] = uint8_t(addr);
      break;
    default:
      e.v6 = true, e.addr[0] = 0x20, e.addr[15] = uint8_t(addr);
      key = 4 + addr;
  }
  e.port = uint16_t(b * 257);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wg::HandshakeLimiter l;
  std::map<int, std::vector<int64_t>> allowed;
  std::map<int, int64_t> lastSeen;
  int64_t now = 1'000'000 * kMs;
  for (size_t i = 0; i + 1 < size; i += 2) {
    // Steps of 0 to 63 ms, or now and then a long pause.
    uint8_t step = data[i + 1];
    now += (step & 0xc0) == 0xc0 ? (step & 0x3f) * 100 * kMs : (step & 0x3f) * kMs;
    int key;
    os::Endpoint e = endpoint(data[i], key);
    bool quiet = !lastSeen.count(key) || now - lastSeen[key] >= wg::HandshakeLimiter::kBurst * kCost;
    lastSeen[key] = now;
    bool ok = l.allow(e, wg::Nanos(now));
    if (quiet && !ok) std::abort();  // a full bucket refused
    if (!ok) continue;
    auto& times = allowed[key];
    times.push_back(now);
    for (size_t j = 0; j < times.size(); ++j) {
      int64_t budget = wg::HandshakeLimiter::kBurst + (now - times[j]) / kCost;
      if (int64_t(times.size() - j) > budget) std::abort();  // more than the bucket holds
    }
  }
  return 0;
}
