#pragma once
// The service's tunnel lifecycle: the stored profile, tunnel start from it, stop, the last app's
// leave, and the subscription-term watch. Lock order: the link's linkCountMu, then tunnelMu, then
// engineMu or the network setup's block lock (never both; the supervisor closes outside engineMu).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "client/account/profile.h"
#include "os/tun.h"

namespace program {

// The machine's network setup as the lifecycle drives it: the adapter's address and routes, the
// host's DNS servers, the name-resolution policy rules and the traffic block.
class Lifecycle;

class NetworkSetup {
 public:
  virtual ~NetworkSetup() = default;
  // Called once by the lifecycle's constructor: the flags it keeps (tunnelUp, blockReleased).
  virtual void bind(Lifecycle&) {}
  virtual std::vector<std::string> hostDNS() = 0;
  virtual base::Error configureTunnel(const std::string& adapter, const std::string& address,
                                      const std::vector<std::string>& ranges) = 0;
  // Under the block lock: host routes go to this adapter from now on, none installed yet.
  virtual void useAdapter(const std::string& adapter) = 0;
  virtual void forgetRoutes() = 0;
  // Applies the block in the form the up flag asks for (nothing while it is released).
  virtual void setBlock() = 0;
  // Removes the block entirely and sets the released flag.
  virtual void releaseBlock() = 0;
  virtual void fetchAddresses() = 0;
  virtual void clearNRPT() = 0;
};

// A started tunnel supervisor.
class RunningTunnel {
 public:
  virtual ~RunningTunnel() = default;
  virtual void Close() = 0;
  virtual void Rejoin() = 0;
};

struct TunnelParts {
  // The adapter "Ormesk", MTU 1280, no requested GUID.
  std::function<base::Result<std::unique_ptr<os::TunDevice>>()> createAdapter;
  // The supervisor on the adapter; on failure it has closed the adapter itself.
  std::function<base::Result<std::shared_ptr<RunningTunnel>>(std::unique_ptr<os::TunDevice>, const client::Profile&)>
      startEngine;
};

class Lifecycle {
 public:
  Lifecycle(std::string dataDir, NetworkSetup& net, TunnelParts parts);
  // Ends the term watches; the tunnel itself is left as it is (tunnelLeave closes it).
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  const std::string& dataDir() const { return dataDir_; }

  // Serialises every tunnel start, stop and leave and every link answer.
  std::mutex tunnelMu;
  // Picks the block's tunnel-up or tunnel-down form.
  std::atomic<bool> tunnelUp{false};
  // While set, setBlock does nothing; set at start and by releaseBlock, cleared by a new link.
  std::atomic<bool> blockReleased{true};

  // Checks and stores a profile document from the app. Errors: the decoder's, or the write's.
  base::Error keepProfile(std::string_view bytes);
  bool tunnelRunning();
  std::shared_ptr<RunningTunnel> currentEngine();
  // Rejoin of the running supervisor, for address changes.
  void rejoin();

  // The caller holds tunnelMu for these.
  base::Error tunnelStart();
  void tunnelStop();
  void tunnelLeave();
  void closeTunnel();

  // For tests: the term watch's period and clock (whole Unix seconds).
  void setTermWatch(std::chrono::milliseconds every, std::function<int64_t()> now);

 private:
  void watchTerm();
  void background(std::function<void()> fn);
  // Sleeps for d; false when the lifecycle is being destroyed.
  bool pause(std::chrono::milliseconds d);

  std::string dataDir_;
  NetworkSetup& net_;
  TunnelParts parts_;

  // What the process-wide hooks reach of this lifecycle: nothing once it is being destroyed.
  struct Reach {
    std::mutex mu;
    Lifecycle* life = nullptr;
  };
  std::shared_ptr<Reach> reach_;

  std::mutex engineMu_;
  std::shared_ptr<RunningTunnel> current_;

  std::chrono::milliseconds termEvery_{std::chrono::seconds(15)};
  std::function<int64_t()> now_;

  std::mutex tasksMu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

}  // namespace program
