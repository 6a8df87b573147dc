#pragma once
// In-memory stand-ins for the TUN device and the UDP bind, so that devices run in one process:
// a Network joins binds by port (every address is 127.0.0.1 there), and a MemoryTun lets the
// caller inject IP packets and take the ones the engine writes. Used by tests and benchmarks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "os/tun.h"
#include "os/udp.h"
#include "wg/constants.h"

namespace wg::loopback {

struct Datagram {
  std::vector<uint8_t> data;
  os::Endpoint from;
  os::Endpoint to;
};

class BindCore;

class Network {
 public:
  // Sees every datagram sent; returning false drops it.
  using Tap = std::function<bool(const Datagram&)>;
  void setTap(Tap tap);
  // Puts a datagram into the bind open on to.port, as if it came from `from`.
  bool deliver(const os::Endpoint& to, const os::Endpoint& from, std::span<const uint8_t> data);
  std::unique_ptr<os::UdpBind> newBind();

  static os::Endpoint local(uint16_t port);

 // Shared with the binds of this network.
  std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<BindCore>> open_;
  uint16_t nextPort_ = 40000;
  Tap tap_;
};

class TunCore;

// The caller's side of a MemoryTun.
class TunHandle {
 public:
  explicit TunHandle(std::shared_ptr<TunCore> core) : core_(std::move(core)) {}
  void inject(std::span<const uint8_t> packet);
  // Queues the packets at once, so that one read can take a full batch of them.
  void injectAll(const std::vector<std::vector<uint8_t>>& packets);
  // On a device of whole items: queues items of several packets at once, as an offloading device
  // hands over super-packets.
  void injectItems(const std::vector<std::vector<std::vector<uint8_t>>>& items);
  // The next packet the engine wrote, or nothing within the timeout.
  bool take(std::vector<uint8_t>& packet, Nanos timeout);
  size_t written();

 private:
  std::shared_ptr<TunCore> core_;
};

// A TUN device with the given MTU; the handle stays valid after the device is handed over.
// wholeItems: it is read in whole items (each injected packet one item, injectItem several).
std::pair<std::unique_ptr<os::TunDevice>, TunHandle> newTun(int mtu = 1420, bool wholeItems = false);

}  // namespace wg::loopback
