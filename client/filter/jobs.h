#pragma once
// A bounded set of worker threads with a bounded queue, for work that outside traffic starts
// (direct DNS queries, push deliveries, IPv6 refusals): a flood costs a dropped job each, never
// a thread each. Threads start when work arrives and end when the queue is empty.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace client {

class JobQueue {
 public:
  // threads: at most this many jobs run at once; capacity: at most this many wait.
  // name: the threads' name (at most 15 characters).
  JobQueue(size_t threads, size_t capacity, const char* name);
  // Drops the jobs that wait; running ones finish on their own threads, which hold what they
  // touch, so nothing waits here for a job.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues the job in order; false, and counted, when the queue is full or no thread can start.
  bool post(std::function<void()> job);
  // Jobs refused by post so far.
  uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace client
