// A tunnel peer for the real-socket tests of the engine: the engine over an in-memory TUN and the
// platform's own UDP bind (Winsock when built for Windows), driven by lines on stdin.
//
// The host's tunnel address is 10.78.0.2; the far peer's is 10.78.0.1. Commands, one per line:
//   set                 configuration lines follow, up to an empty line; prints "ok" or "error E"
//   up                  brings the device up
//   get                 the device's state text, then "end"
//   ping N SIZE WINDOW  N ICMP echo requests of SIZE bytes to 10.78.0.1, at most WINDOW waiting
//                       at once; every reply's payload is checked against its sequence number
//                       and checksum. Prints "ping sent=N got=G bad=B us=T" (T: microseconds)
//   answered            how many echo requests from the far side were answered so far
//   quit
// Echo requests arriving for 10.78.0.2 are answered at any time, so the far side may start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ipaddr.h"
#include "wg/device.h"
#include "wg/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSelf = 0x0a4e0002;  // 10.78.0.2
constexpr uint32_t kFar = 0x0a4e0001;   // 10.78.0.1
constexpr uint16_t kIdent = 0x4b56;

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The payload of echo `seq`: the sequence number, a pattern from it, and a 32-bit sum of the
// pattern, so a reply that was cut, reordered inside or altered is seen.
void fillPayload(uint8_t* p, size_t n, uint32_t seq) {
  uint32_t sum = 0;
  for (size_t i = 8; i < n; ++i) {
    p[i] = uint8_t(seq * 131 + i * 7);
    sum += p[i];
  }
  if (n >= 8) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(seq >> (24 - 8 * k));
    for (int k = 0; k < 4; ++k) p[4 + k] = uint8_t(sum >> (24 - 8 * k));
  }
}

bool payloadIntact(const uint8_t* p, size_t n, uint32_t& seq) {
  if (n < 8) return false;
  seq = get32(p);
  uint32_t sum = 0;
  for (size_t i = 8; i < n; ++i) {
    if (p[i] != uint8_t(seq * 131 + i * 7)) return false;
    sum += p[i];
  }
  return get32(p + 4) == sum;
}

// IPv4 + ICMP echo (type 8 request, 0 reply) with the given payload size.
std::vector<uint8_t> echoPacket(uint32_t src, uint32_t dst, uint8_t type, uint16_t ident, uint16_t seq,
                                const uint8_t* payload, size_t n) {
  std::vector<uint8_t> pkt(28 + n);
  uint8_t* ip = pkt.data();
  ip[0] = 0x45;
  put16(ip + 2, uint16_t(pkt.size()));
  ip[8] = 64;
  ip[9] = 1;
  base::putIPv4(ip + 12, src);
  base::putIPv4(ip + 16, dst);
  put16(ip + 10, checksum(ip, 20));
  uint8_t* icmp = ip + 20;
  icmp[0] = type;
  put16(icmp + 4, ident);
  put16(icmp + 6, seq);
  std::memcpy(icmp + 8, payload, n);
  put16(icmp + 2, checksum(icmp, 8 + n));
  return pkt;
}

class Host {
 public:
  Host() {
    auto [tun, handle] = wg::loopback::newTun(1420);
    handle_.emplace(handle);
    dev_ = wg::createDevice(std::move(tun), os::newSystemUdpBind(), [](std::string_view line) {
      std::fprintf(stderr, "engine: %.*s\n", int(line.size()), line.data());
    });
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Host() {
    stop_ = true;
    dev_->close();
    reader_.join();
  }

  wg::Device& dev() { return *dev_; }

  // Sends n echoes of `size` bytes with at most `window` outstanding; waits up to 10 s of
  // silence for the rest.
  std::string ping(uint32_t n, size_t size, uint32_t window) {
    std::vector<uint8_t> payload(size);
    {
      std::lock_guard lk(mu_);
      got_ = bad_ = 0;
      seen_.assign(n, false);
      base_ = nextSeq_;
      nextSeq_ += n;
    }
    auto start = Clock::now();
    uint32_t sent = 0;
    auto lastProgress = Clock::now();
    uint64_t lastGot = 0;
    while (true) {
      uint64_t got, bad;
      {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(5), [&] { return sent - (got_ + bad_) < window; });
        got = got_;
        bad = bad_;
      }
      if (got + bad >= n) break;
      if (got != lastGot) lastGot = got, lastProgress = Clock::now();
      if (Clock::now() - lastProgress > std::chrono::seconds(10)) break;
      while (sent < n && sent - (got + bad) < window) {
        uint32_t seq = base_ + sent;
        fillPayload(payload.data(), size, seq);
        auto pkt = echoPacket(kSelf, kFar, 8, kIdent, uint16_t(seq), payload.data(), size);
        handle_->inject(pkt);
        ++sent;
      }
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::lock_guard lk(mu_);
    return "ping sent=" + std::to_string(sent) + " got=" + std::to_string(got_) + " bad=" + std::to_string(bad_) +
           " us=" + std::to_string(us);
  }

  uint64_t answered() const { return answered_; }

 private:
  // Everything the engine writes: replies to our echoes are checked, requests are answered.
  void readLoop() {
    std::vector<uint8_t> pkt;
    while (!stop_) {
      if (!handle_->take(pkt, std::chrono::milliseconds(100))) continue;
      if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 1) continue;
      size_t ihl = size_t(pkt[0] & 15) * 4;
      if (pkt.size() < ihl + 8) continue;
      const uint8_t* icmp = pkt.data() + ihl;
      size_t n = pkt.size() - ihl - 8;
      if (icmp[0] == 8 && base::ipv4Of(pkt.data() + 16) == kSelf) {
        auto reply = echoPacket(kSelf, base::ipv4Of(pkt.data() + 12), 0, get16(icmp + 4), get16(icmp + 6), icmp + 8, n);
        handle_->inject(reply);
        ++answered_;
        continue;
      }
      if (icmp[0] != 0 || get16(icmp + 4) != kIdent) continue;
      uint32_t seq = 0;
      bool ok = checksum(icmp, 8 + n) == 0 && payloadIntact(icmp + 8, n, seq);
      std::lock_guard lk(mu_);
      if (ok && seq >= base_ && seq - base_ < seen_.size() && !seen_[seq - base_]) {
        seen_[seq - base_] = true;
        ++got_;
      } else if (!ok) {
        ++bad_;
      }
      cv_.notify_all();
    }
  }

  std::optional<wg::loopback::TunHandle> handle_;
  std::unique_ptr<wg::Device> dev_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
  uint32_t base_ = 0, nextSeq_ = 1;
  uint64_t got_ = 0, bad_ = 0;
};

void say(const std::string& s) {
  std::cout << s << '\n';
  std::cout.flush();
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Host host;
  std::string line;
  say("ready");
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "set") {
      std::string text, l;
      while (std::getline(std::cin, l) && !l.empty() && l != "\r") text += l + "\n";
      auto e = host.dev().set(text);
      say(e ? "error " + e.message() : "ok");
    } else if (line == "up") {
      auto e = host.dev().up();
      say(e ? "error " + e.message() : "ok");
    } else if (line == "get") {
      auto r = host.dev().get();
      std::cout << (r ? *r : "error " + r.err.message() + "\n");
      say("end");
    } else if (line.rfind("ping ", 0) == 0) {
      unsigned n = 0, size = 0, window = 0;
      if (std::sscanf(line.c_str() + 5, "%u %u %u", &n, &size, &window) != 3 || size < 8 || size > 1392 || !window) {
        say("error usage");
        continue;
      }
      say(host.ping(n, size, window));
    } else if (line == "answered") {
      say("answered " + std::to_string(host.answered()));
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      say("error unknown");
    }
  }
  return 0;
}
