#pragma once
// The steering device: the packet device that the tunnel engine reads and writes instead of the
// adapter. Towards the tunnel it answers DNS queries to 10.97.0.53 (forwarding A queries for
// listed names to the exit resolver 10.97.0.1), refuses IPv6, and gives pool destinations their
// real addresses; towards the system it takes out signed push messages, turns exit-resolver
// answers into pool answers from 10.97.0.53, and gives real sources their pool addresses.
//
// The supervisor makes one per tunnel start and hands it to the engine as its TUN device:
//
//   auto tun = std::make_unique<client::filterTUN>(std::move(adapter), profile.Names, profile.HostDNS,
//                                                  [engine](std::vector<uint8_t> body) { engine->applyPush(body); });
//
// `push` runs on the device's push worker for every verified push message, one at a time and
// in order, with its own copy of the body, and may run after the device is gone: it must keep
// alive what it touches. Direct queries, refusals and pushes past their workers' queues are
// dropped and counted (`dropped`).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/filter/dns.h"
#include "client/filter/jobs.h"
#include "os/tun.h"

namespace client {

class filterTUN final : public os::TunDevice {
 public:
  using PushFn = std::function<void(std::vector<uint8_t> body)>;

  // inner: the adapter's device, owned from now on and closed by close().
  // names: the profile's Names (listed names and domains).
  // hostDNS: the host's own DNS servers for names that are not listed (empty: 8.8.8.8, 8.8.4.4).
  // push: receives push message bodies; may be empty.
  // upstream: how direct queries go out (the system's UDP sockets and 8 s unless changed).
  filterTUN(std::unique_ptr<os::TunDevice> inner, std::vector<std::string> names, std::vector<std::string> hostDNS,
            PushFn push, Upstream upstream = {});
  ~filterTUN() override;

  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override;
  base::Result<std::string> name() override;
  int batchSize() override;
  std::optional<os::TunEvent> nextEvent() override;
  base::Error close() override;

  struct Drops {
    uint64_t refusals = 0, direct = 0, pushes = 0;
  };
  Drops dropped() const;

 private:
  struct Shared;
  bool handleDNS(std::span<uint8_t> packet);
  void replyEmpty(std::span<const uint8_t> queryPacket, std::span<const uint8_t> query);

  std::shared_ptr<Shared> shared_;  // inner, writeMu and what tasks need; tasks keep it alive
  SuffixSet suffixes_;
  std::atomic<bool> v6Once_{false};
  PushFn push_;
  JobQueue refusals_, direct_, pushes_;
  // Scratch of the reading thread, reused so that queries cost no allocation.
  std::string name_, lowered_;
};

}  // namespace client
