#include "tests/service/fakes.h"

#include <chrono>

namespace service_test {

void Recorder::add(std::string line) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<std::string> Recorder::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void Recorder::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

bool Recorder::waitForCount(const std::string& line, int n, int seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    int seen = 0;
    for (auto& c : calls_) seen += c == line;
    return seen >= n;
  });
}

std::vector<std::string> FakeNet::hostDNS() {
  rec_.add("hostDNS");
  return dns;
}

base::Error FakeNet::configureTunnel(const std::string& adapter, const std::string& address,
                                     const std::vector<std::string>& ranges) {
  std::string line = "configureTunnel " + adapter + " " + address;
  for (auto& r : ranges) line += " " + r;
  rec_.add(line);
  return configureError;
}

void FakeNet::useAdapter(const std::string& adapter) { rec_.add("useAdapter " + adapter); }
void FakeNet::forgetRoutes() { rec_.add("forgetRoutes"); }

void FakeNet::setBlock() {
  if (life_ && life_->blockReleased) {
    rec_.add("setBlock released");
    return;
  }
  rec_.add(std::string("setBlock up=") + (life_ && life_->tunnelUp ? "1" : "0"));
}

void FakeNet::releaseBlock() {
  if (life_) life_->blockReleased = true;
  rec_.add("releaseBlock");
}

void FakeNet::fetchAddresses() { rec_.add("fetchAddresses"); }
void FakeNet::clearNRPT() { rec_.add("clearNRPT"); }

base::Result<int> FakeTun::read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) {
  return base::fail("closed");
}

base::Result<std::string> FakeTun::name() {
  if (nameError) return nameError;
  return name_;
}

base::Error FakeTun::close() {
  if (!closed_.exchange(true)) rec_.add("adapter.close");
  return {};
}

void FakeEngine::Close() {
  rec_.add("engine.Close");
  if (tun_) base::ignore(tun_->close(), "teardown");
}

program::TunnelParts FakeParts::parts() {
  program::TunnelParts p;
  p.createAdapter = [this]() -> base::Result<std::unique_ptr<os::TunDevice>> {
    rec.add("createAdapter");
    if (createError) return createError;
    auto tun = std::make_unique<FakeTun>(rec, "Ormesk");
    tun->nameError = nameError;
    return std::unique_ptr<os::TunDevice>(std::move(tun));
  };
  p.startEngine = [this](std::unique_ptr<os::TunDevice> tun,
                         const client::Profile& profile) -> base::Result<std::shared_ptr<program::RunningTunnel>> {
    rec.add("engine.Start");
    started = profile;
    if (startError) {
      base::ignore(tun->close(), "teardown");
      return startError;
    }
    engine = std::make_shared<FakeEngine>(rec, std::move(tun));
    return std::shared_ptr<program::RunningTunnel>(engine);
  };
  return p;
}

}  // namespace service_test
