#pragma once
// A TUN device for tests: reads hand out scripted batches, writes are recorded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "os/tun.h"

namespace fx {

class FakeTun : public os::TunDevice {
 public:
  using Packet = std::vector<uint8_t>;

  void push(std::vector<Packet> batch) {
    std::lock_guard<std::mutex> g(mu_);
    batches_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // Packets written so far (each from the write's offset to its buffer's end).
  std::vector<Packet> written() {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }
  int writeCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return writeCalls_;
  }
  bool waitWritten(size_t n, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, deadline, [&] { return written_.size() >= n; });
  }
  int readCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return readCalls_;
  }
  void failWrites(base::Error e) {
    std::lock_guard<std::mutex> g(mu_);
    writeErr_ = std::move(e);
  }

  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || !batches_.empty(); });
    ++readCalls_;
    if (closed_) return base::fail("closed");
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    size_t n = std::min(batch.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) {
      // A buffer too short for its packet gets what fits; the size says what was read.
      size_t room = bufs[i].size() > offset ? bufs[i].size() - offset : 0;
      std::memcpy(bufs[i].data() + std::min(offset, bufs[i].size()), batch[i].data(), std::min(room, batch[i].size()));
      sizes[i] = batch[i].size();
    }
    return int(n);
  }
  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard<std::mutex> g(mu_);
    ++writeCalls_;
    if (writeErr_) return base::Result<int>(0, writeErr_);
    for (auto b : bufs) written_.emplace_back(b.begin() + std::ptrdiff_t(offset), b.end());
    cv_.notify_all();
    return int(bufs.size());
  }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("fake0"); }
  int batchSize() override { return 8; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Packet>> batches_;
  std::vector<Packet> written_;
  int writeCalls_ = 0, readCalls_ = 0;
  bool closed_ = false;
  base::Error writeErr_;
};

}  // namespace fx
