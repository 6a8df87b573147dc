#include "client/filter/jobs.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/thread.h"

namespace client {

struct JobQueue::State {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  size_t running = 0;
  size_t maxThreads, capacity;
  const char* name;
  bool stopped = false;
  std::atomic<uint64_t> dropped{0};

  static void run(std::shared_ptr<State> st) {
    os::nameThisThread(st->name);
    std::unique_lock<std::mutex> l(st->mu);
    while (!st->stopped && !st->queue.empty()) {
      auto job = std::move(st->queue.front());
      st->queue.pop_front();
      l.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      l.lock();
    }
    --st->running;
  }
};

JobQueue::JobQueue(size_t threads, size_t capacity, const char* name) : st_(std::make_shared<State>()) {
  st_->maxThreads = threads ? threads : 1;
  st_->capacity = capacity;
  st_->name = name;
}

JobQueue::~JobQueue() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stopped = true;
    left.swap(st_->queue);
  }
}

bool JobQueue::post(std::function<void()> job) {
  std::lock_guard<std::mutex> g(st_->mu);
  if (st_->stopped || st_->queue.size() >= st_->capacity) {
    st_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  st_->queue.push_back(std::move(job));
  if (st_->running < st_->maxThreads) {
    try {
      std::thread(&State::run, st_).detach();
      ++st_->running;
    } catch (const std::system_error&) {
      if (st_->running == 0) {
        // Nobody would ever take it.
        st_->queue.pop_back();
        st_->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
  }
  return true;
}

uint64_t JobQueue::dropped() const { return st_->dropped.load(std::memory_order_relaxed); }

}  // namespace client
