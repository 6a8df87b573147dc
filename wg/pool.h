#pragma once
// Fixed-size pools and queues for the data path: nothing on it allocates per packet.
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
// The last one put back is the next one out, while its buffers are still in the cache (measured
// on the tunnel: about 5% fewer CPU-seconds per gigabyte than handing out the oldest).
template <class T>
class Pool {
 public:
  explicit Pool(size_t limit) : limit_(limit) { free_.reserve(limit); }
  T* get() {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      T* v = free_.back();
      free_.pop_back();
      return v;
    }
    if (all_.size() >= limit_) return nullptr;
    all_.push_back(std::make_unique<T>());
    return all_.back().get();
  }
  void put(T* v) {
    std::lock_guard lk(mu_);
    free_.push_back(v);
  }

 private:
  std::mutex mu_;
  size_t limit_;
  std::vector<T*> free_;
  std::vector<std::unique_ptr<T>> all_;
};

// A blocking multi-producer, multi-consumer queue of pointers for the worker threads.
template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : ring_(capacity) {}
  bool push(T* v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || !ring_.push(v)) return false;
    }
    cv_.notify_one();
    return true;
  }
  // Null once closed and empty.
  T* pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !ring_.empty(); });
    return ring_.pop();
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
  std::mutex mu_;
  std::condition_variable cv_;
  Ring<T> ring_;
  bool closed_ = false;
};

}  // namespace wg
