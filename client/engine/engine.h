#pragma once
// The tunnel supervisor: brings the engine up on the first entrance that completes a handshake,
// proves the tunnel every 10 s, rotates entrances on failure, asks the restriction check why
// nothing answers and waits out an operator's allow-list regime. Driven only through wg::Device.
//
// Locking: mu_ guards the fields and every configuration call; it is never held across a
// handshake wait or a restriction check. busy_ keeps proofs exclusive. The watch task holds a
// reference to the supervisor until Close ends it; push callbacks hold only a weak one.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/account/profile.h"
#include "client/clock.h"
#include "client/netcheck/netcheck.h"
#include "os/tun.h"
#include "wg/device.h"

namespace client {

struct EngineDeps {
  // The engine device over the (steering) TUN device. Default: wg::createDevice with the
  // newBind hook's UDP bind and an error logger to standard output.
  std::function<base::Result<std::unique_ptr<wg::Device>>(std::unique_ptr<os::TunDevice>)> createDevice;
  // Wraps the adapter's device in the steering device; push receives verified push bodies.
  std::function<std::unique_ptr<os::TunDevice>(std::unique_ptr<os::TunDevice> adapter, const Profile& p,
                                               std::function<void(std::vector<uint8_t>)> push)>
      wrap;
};
// The product's dependencies.
EngineDeps defaultEngineDeps();

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Errors: "endpoint" (no usable entrance), "key", an engine error, "handshake" (nothing answered
  // and the verdict is not "whitelist"). On every error the TUN device has been closed.
  static base::Result<std::shared_ptr<Engine>> Start(std::unique_ptr<os::TunDevice> tun, const Profile& p);
  static base::Result<std::shared_ptr<Engine>> Start(std::unique_ptr<os::TunDevice> tun, const Profile& p,
                                                     EngineDeps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops everything; safe more than once.
  void Close();
  // The machine's addresses changed.
  void Rejoin();
  // Waits for any fresh handshake; logs "hs.ok" or "hs.fail".
  base::Error WaitHandshake(milliseconds timeout);
  // A verified push body: replaces the entrance list (the push callback of the steering device).
  void applyPush(std::span<const uint8_t> body);

  // What tests and the service may look at.
  struct State {
    std::vector<Entrance> list;
    int index = 0;
    int live = 0;
    bool waiting = false;
    bool down = false;
    int fails = 0;
    int pace = 0;
    bool closed = false;
    Profile base;
  };
  State state();

 private:
  struct Tag {};

 public:
  Engine(Tag, const Profile& p, std::vector<Entrance> list);

 private:
  base::Error use(int p);  // mu_ held
  // justUp: the device was brought up for this round and its peer has started a handshake;
  // before is the handshake time read just before that, which the proof must beat.
  bool proveOrShift(bool justUp = false, int64_t before = 0);
  milliseconds round();
  void watch(milliseconds first);
  Verdict diagnose();
  milliseconds pauseLocked();
  base::Error waitNewer(milliseconds timeout, int64_t after);
  std::optional<int64_t> handshakeLocked();
  std::optional<int64_t> handshakeUnix();
  void startWatch(milliseconds first);
  static std::shared_ptr<wg::Peer> firstPeer(wg::Device& dev);
  void releaseHandshakeLimit();  // mu_ held; peer_ set
  void onEndpoint(const std::string& endpoint);

  std::unique_ptr<wg::Device> dev_;
  std::shared_ptr<wg::Peer> peer_;
  std::mutex mu_;
  std::condition_variable cv_;  // done_ and wake_
  bool done_ = false;
  std::vector<Entrance> list_;
  int index_ = 0;
  int live_ = 0;
  bool busy_ = false;
  Profile base_;
  std::array<uint8_t, 32> pushSum_{};
  bool waiting_ = false;
  bool down_ = false;
  int pace_ = 0;
  int fails_ = 0;
  WallTime lastChk_{};
  WallTime lastFlush_{};
  bool wake_ = false;
};

// The same operations on a supervisor that may be absent.
inline void Close(const std::shared_ptr<Engine>& e) {
  if (e) e->Close();
}
inline void Rejoin(const std::shared_ptr<Engine>& e) {
  if (e) e->Rejoin();
}

}  // namespace client
