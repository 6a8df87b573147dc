#pragma once
// Fixed-size pools and queues for the data path: nothing on it allocates per packet.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wg {

// A bounded FIFO ring of pointers; not synchronised.
template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : items_(capacity) {}
  bool push(T* v) {
    if (count_ == items_.size()) return false;
    items_[(head_ + count_++) % items_.size()] = v;
    return true;
  }
  T* front() const { return count_ ? items_[head_] : nullptr; }
  T* pop() {
    if (!count_) return nullptr;
    T* v = items_[head_];
    head_ = (head_ + 1) % items_.size();
    --count_;
    return v;
  }
  size_t size() const { return count_; }
  size_t capacity() const { return items_.size(); }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<T*> items_;
  size_t head_ = 0, count_ = 0;
};

// Objects made on first demand up to a limit and then reused; get() returns null at the limit.
template <class T>
class Pool {
 public:
  explicit Pool(size_t limit) : limit_(limit), free_(limit) {}
  T* get() {
    std::lock_guard lk(mu_);
    if (T* v = free_.pop()) return v;
    if (all_.size() >= limit_) return nullptr;
    all_.push_back(std::make_unique<T>());
    return all_.back().get();
  }
  void put(T* v) {
    std::lock_guard lk(mu_);
    free_.push(v);
  }

 private:
  std::mutex mu_;
  size_t limit_;
  Ring<T> free_;
  std::vector<std::unique_ptr<T>> all_;
};

// A blocking multi-producer, multi-consumer queue of pointers for the worker threads. Waking a
// sleeping thread costs tens of microseconds (far more on a busy virtual machine) against a few
// for sealing a packet, so one idle consumer at a time spins briefly before it sleeps and
// producers wake a sleeper only when nobody spins.
template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity, std::chrono::nanoseconds spin = std::chrono::microseconds(50))
      : ring_(capacity), spin_(spin) {}
  bool push(T* v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || !ring_.push(v)) return false;
      queued_.store(ring_.size(), std::memory_order_relaxed);
    }
    // Ordered after the push under the lock: a spinner that gave up takes the lock before it
    // sleeps, so either it sees the item or this sees it gone and wakes someone.
    if (spinning_.load() == 0) cv_.notify_one();
    return true;
  }
  // Null once closed and empty.
  T* pop() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (T* v = take()) {
          bool more = !ring_.empty();
          lk.unlock();
          if (more && spinning_.load() == 0) cv_.notify_one();
          return v;
        }
        if (closed_) return nullptr;
      }
      if (spinning_.fetch_add(1) == 0) {
        spinWhileEmpty();
        spinning_.fetch_sub(1);
        if (queued_.load(std::memory_order_relaxed) || closed_.load()) continue;
      } else {
        spinning_.fetch_sub(1);
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !ring_.empty(); });
    }
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return ring_.size();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  T* take() {
    T* v = ring_.pop();
    if (v) queued_.store(ring_.size(), std::memory_order_relaxed);
    return v;
  }
  void spinWhileEmpty() {
    auto until = std::chrono::steady_clock::now() + spin_;
    for (int i = 1; !queued_.load(std::memory_order_relaxed) && !closed_.load(std::memory_order_relaxed); ++i) {
      cpuRelax();
      if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }
  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Ring<T> ring_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> queued_{0};  // a hint for spinners; the ring under mu_ is the truth
  std::atomic<int> spinning_{0};
  std::chrono::nanoseconds spin_;
};

}  // namespace wg
