#pragma once
// Recording fakes of the network setup, the adapter and the supervisor for the lifecycle tests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "program/service/lifecycle.h"

namespace service_test {

// Every call is one line in calls(), e.g. "setBlock up=1", in the order they happened.
class Recorder {
 public:
  void add(std::string line);
  std::vector<std::string> calls();
  void clear();
  // Waits (generously) until a line equal to LINE was recorded; false when it never came.
  bool waitFor(const std::string& line, int seconds = 30) { return waitForCount(line, 1, seconds); }
  // Waits until LINE was recorded at least N times.
  bool waitForCount(const std::string& line, int n, int seconds = 30);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class FakeNet : public program::NetworkSetup {
 public:
  explicit FakeNet(Recorder& rec) : rec_(rec) {}
  void bind(program::Lifecycle& life) override { life_ = &life; }

  std::vector<std::string> hostDNS() override;
  base::Error configureTunnel(const std::string& adapter, const std::string& address,
                              const std::vector<std::string>& ranges) override;
  void useAdapter(const std::string& adapter) override;
  void forgetRoutes() override;
  void setBlock() override;
  void releaseBlock() override;
  void fetchAddresses() override;
  void clearNRPT() override;

  std::vector<std::string> dns{"192.0.2.53"};
  base::Error configureError;

 private:
  Recorder& rec_;
  program::Lifecycle* life_ = nullptr;
};

class FakeTun : public os::TunDevice {
 public:
  FakeTun(Recorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
  base::Result<int> read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override;
  base::Result<int> write(std::span<const std::span<uint8_t>>, size_t) override { return 0; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override;
  int batchSize() override { return 1; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override;

  base::Error nameError;

 private:
  Recorder& rec_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

class FakeEngine : public program::RunningTunnel {
 public:
  FakeEngine(Recorder& rec, std::unique_ptr<os::TunDevice> tun) : rec_(rec), tun_(std::move(tun)) {}
  void Close() override;
  void Rejoin() override { rec_.add("engine.Rejoin"); }

 private:
  Recorder& rec_;
  std::unique_ptr<os::TunDevice> tun_;
};

// Adapter and supervisor parts over the fakes. startError makes the supervisor's start fail
// (closing the adapter, as the real one does).
struct FakeParts {
  explicit FakeParts(Recorder& rec) : rec(rec) {}
  program::TunnelParts parts();

  Recorder& rec;
  base::Error createError;
  base::Error nameError;
  base::Error startError;
  client::Profile started;  // the profile the last start was given
  std::shared_ptr<FakeEngine> engine;
};

}  // namespace service_test
