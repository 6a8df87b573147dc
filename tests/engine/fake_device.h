#pragma once
// A scripted stand-in for the tunnel engine: one peer at a time, handshakes complete at once
// (at the virtual clock's time) when the peer's endpoint is in `live` and the device is up.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/clock.h"
#include "wg/device.h"

namespace testing_support {

struct FakeTun final : os::TunDevice {
  bool* closed;
  explicit FakeTun(bool* c) : closed(c) {}
  base::Result<int> read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return base::fail("closed");
  }
  base::Result<int> write(std::span<const std::span<uint8_t>> b, size_t) override { return static_cast<int>(b.size()); }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("fake0"); }
  int batchSize() override { return 1; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override {
    *closed = true;
    return {};
  }
};

// What the test scripts and observes; shared with the device under its own lock.
struct FakeNet {
  std::mutex mu;
  std::set<std::string> live;                // endpoints that answer
  std::map<std::string, int64_t> staleHs;    // endpoint -> handshake time a new peer starts with
  std::vector<std::string> configs;          // every text given to set
  std::vector<std::string> endpoints;        // the endpoint of every accepted set
  std::vector<int64_t> initiations;          // virtual unix time of each initiation that went out
  std::vector<int64_t> upTimes;              // virtual unix time of each up
  int ups = 0, downs = 0, binds = 0, releases = 0;  // releases: allowImmediateInitiation calls
  bool up = false, closed = false, tunClosed = false;
  std::string failSet;                       // set fails with this error when not empty
  // The current peer.
  std::string key, endpoint;
  int64_t hs = 0;
  int64_t lastInit = INT64_MIN / 2;

  void setLive(std::set<std::string> l) {
    std::lock_guard<std::mutex> g(mu);
    live = std::move(l);
  }
  std::vector<std::string> endpointsSet() {
    std::lock_guard<std::mutex> g(mu);
    return endpoints;
  }
};

class FakeDevice final : public wg::Device {
 public:
  FakeDevice(FakeNet& n, std::unique_ptr<os::TunDevice> tun) : n_(n), tun_(std::move(tun)) {}

  base::Error set(std::string_view config) override {
    std::lock_guard<std::mutex> g(n_.mu);
    n_.configs.emplace_back(config);
    if (!n_.failSet.empty()) return base::fail(n_.failSet);
    std::string key, ep;
    bool replace = false;
    size_t at = 0;
    while (at < config.size()) {
      auto nl = config.find('\n', at);
      auto line = config.substr(at, nl - at);
      if (line == "replace_peers=true") replace = true;
      if (line.rfind("public_key=", 0) == 0) key = line.substr(11);
      if (line.rfind("endpoint=", 0) == 0) ep = line.substr(9);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    if (replace) {
      n_.key = key;
      n_.endpoint = ep;
      auto st = n_.staleHs.find(ep);
      n_.hs = st == n_.staleHs.end() ? 0 : st->second;
      n_.lastInit = INT64_MIN / 2;
      n_.endpoints.push_back(ep);
      if (n_.up) initiateLocked();  // persistent keepalive: at once
    }
    return {};
  }
  base::Result<std::string> get() override {
    std::lock_guard<std::mutex> g(n_.mu);
    std::string t = "private_key=" + std::string(64, '1') + "\nlisten_port=51820\n";
    if (!n_.key.empty()) {
      t += "public_key=" + n_.key + "\nendpoint=" + n_.endpoint + "\nlast_handshake_time_sec=" + std::to_string(n_.hs) +
           "\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n";
    }
    return t;
  }
  base::Error up() override {
    std::lock_guard<std::mutex> g(n_.mu);
    ++n_.ups;
    n_.upTimes.push_back(now());
    n_.up = true;
    if (!n_.key.empty()) initiateLocked();
    return {};
  }
  base::Error down() override {
    std::lock_guard<std::mutex> g(n_.mu);
    ++n_.downs;
    n_.up = false;
    return {};
  }
  void close() override {
    std::lock_guard<std::mutex> g(n_.mu);
    if (n_.closed) return;
    n_.closed = true;
    if (tun_) base::ignore(tun_->close(), "teardown");
  }
  base::Error bindUpdate() override {
    std::lock_guard<std::mutex> g(n_.mu);
    ++n_.binds;
    return {};
  }
  std::shared_ptr<wg::Peer> lookupPeer(const std::array<uint8_t, 32>& k) override {
    std::lock_guard<std::mutex> g(n_.mu);
    if (n_.key.empty() || base::hexEncode(k) != n_.key) return nullptr;
    return std::make_shared<wg::Peer>();
  }
  void sendHandshakeInitiation(wg::Peer&, bool) override {
    std::lock_guard<std::mutex> g(n_.mu);
    initiateLocked();
  }
  void allowImmediateInitiation(wg::Peer&) override {
    std::lock_guard<std::mutex> g(n_.mu);
    ++n_.releases;
    n_.lastInit = now() - 6;
  }

 private:
  static int64_t now() { return client::unixSeconds(client::clock().now()); }
  void initiateLocked() {
    if (!n_.up || n_.closed) return;
    int64_t t = now();
    if (t - n_.lastInit < 5) return;
    n_.lastInit = t;
    n_.initiations.push_back(t);
    if (n_.live.count(n_.endpoint)) n_.hs = t;
  }

  FakeNet& n_;
  std::unique_ptr<os::TunDevice> tun_;
};

}  // namespace testing_support
