#include "program/service/lifecycle.h"

#include "base/text.h"
#include "client/hooks.h"
#include "client/log.h"
#include "os/file.h"
#include "os/store.h"

namespace program {

Lifecycle::Lifecycle(std::string dataDir, NetworkSetup& net, TunnelParts parts)
    : dataDir_(std::move(dataDir)),
      net_(net),
      parts_(std::move(parts)),
      reach_(std::make_shared<Reach>()),
      now_([] { return client::nowWhole(); }) {
  reach_->life = this;
  net_.bind(*this);
}

Lifecycle::~Lifecycle() {
  {
    std::lock_guard lock(reach_->mu);
    reach_->life = nullptr;
  }
  {
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : tasks_) t.thread.join();
}

void Lifecycle::setTermWatch(std::chrono::milliseconds every, std::function<int64_t()> now) {
  std::lock_guard lock(tasksMu_);
  termEvery_ = every;
  now_ = std::move(now);
}

void Lifecycle::background(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  if (stopping_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

bool Lifecycle::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(tasksMu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

base::Error Lifecycle::keepProfile(std::string_view bytes) {
  auto decoded = client::decodeProfile(bytes);
  if (!decoded) return decoded.err;
  std::string path = os::joinPath(dataDir_, "session.json");
  auto stored = os::readIfExists(path);
  if (stored && *stored && **stored == bytes) return {};
  if (auto e = os::writeFileWhole(path, bytes)) return e;
  net_.setBlock();
  if (!os::fileExists(os::joinPath(dataDir_, "addresses.txt"))) {
    background([this] {
      net_.fetchAddresses();
      net_.setBlock();
    });
  }
  return {};
}

bool Lifecycle::tunnelRunning() {
  std::lock_guard lock(engineMu_);
  return current_ != nullptr;
}

std::shared_ptr<RunningTunnel> Lifecycle::currentEngine() {
  std::lock_guard lock(engineMu_);
  return current_;
}

void Lifecycle::rejoin() {
  if (auto e = currentEngine()) e->Rejoin();
}

base::Error Lifecycle::tunnelStart() {
  auto profile = client::Load(dataDir_);
  if (!profile) return profile.err;
  if (client::viewOf(*profile).State != "ready") return base::fail("closed");
  profile->HostDNS = net_.hostDNS();

  auto& h = client::hooks();
  h.StateDir = dataDir_;
  std::string endpointFile = os::joinPath(dataDir_, "last-endpoint");
  if (auto last = os::readFile(endpointFile)) h.LastEndpoint = std::string(base::trimSpace(*last));
  h.OnEndpoint = [endpointFile](const std::string& endpoint) {
    base::ignore(os::writeFileWhole(endpointFile, endpoint), "best-effort");  // the next start probes the list
  };
  // A pushed entrance must not wait for the block loop's next round: until the block is passed
  // again, the QUIC block drops its handshakes on UDP 443, and one that is also an extra
  // address stays routed into the tunnel.
  h.OnProfileSaved = [reach = reach_] {
    std::lock_guard lock(reach->mu);
    if (auto* life = reach->life) life->background([life] { life->net_.setBlock(); });
  };

  auto tun = parts_.createAdapter();
  if (!tun) return tun.err;
  auto name = (*tun)->name();
  if (!name) {
    base::ignore((*tun)->close(), "teardown");
    return name.err;
  }
  if (auto e = net_.configureTunnel(*name, profile->Address, profile->Ranges)) {
    base::ignore((*tun)->close(), "teardown");
    return e;
  }
  net_.useAdapter(*name);

  auto engine = parts_.startEngine(std::move(*tun), *profile);
  if (!engine) {
    net_.forgetRoutes();
    tunnelUp = false;
    net_.setBlock();
    return engine.err;
  }
  tunnelUp = true;
  net_.setBlock();
  {
    std::lock_guard lock(engineMu_);
    current_ = std::move(*engine);
  }
  background([this] { watchTerm(); });
  return {};
}

void Lifecycle::watchTerm() {
  for (;;) {
    std::chrono::milliseconds every;
    std::function<int64_t()> now;
    {
      std::lock_guard lock(tasksMu_);
      every = termEvery_;
      now = now_;
    }
    if (!pause(every)) return;
    if (!tunnelRunning()) return;
    auto ended = [&] {
      double t = static_cast<double>(now());
      auto profile = client::Load(dataDir_);
      return profile && profile->Until > 0 && profile->Until <= t;
    };
    if (!ended()) continue;
    std::lock_guard lock(tunnelMu);
    // Checked again under the lock: a stop, or a start from a renewed profile, may have come first.
    if (!tunnelRunning()) return;
    if (!ended()) continue;
    client::logf("tun.stop by=expired");
    tunnelStop();
    return;
  }
}

void Lifecycle::tunnelStop() {
  tunnelUp = false;
  // The block takes its tunnel-down form before the tunnel goes: no gap for listed traffic.
  net_.setBlock();
  closeTunnel();
}

void Lifecycle::tunnelLeave() {
  tunnelUp = false;
  closeTunnel();
  net_.releaseBlock();
}

void Lifecycle::closeTunnel() {
  std::shared_ptr<RunningTunnel> engine;
  {
    std::lock_guard lock(engineMu_);
    engine = std::move(current_);
    current_.reset();
  }
  if (engine) engine->Close();
  net_.forgetRoutes();
}

}  // namespace program
