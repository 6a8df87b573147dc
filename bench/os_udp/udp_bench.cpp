// The Linux UDP bind's receive side under bulk traffic over loopback: a sender pushes segmented
// runs of full-sized tunnel datagrams as fast as it can, the receiver takes them into buffers of a
// pool that another thread writes after each receive (as the engine's workers open datagrams in
// place), so the buffers a receive gets are cold. Times are the receiving thread's CPU time;
// arg 0 takes bulk runs the old way (through the coalescing buffers), 1 in place.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "os/linux/udp.h"

namespace {

constexpr size_t kDatagram = 1452;  // a 1420-byte tunnel packet sealed
constexpr size_t kRun = 44;         // as many as one segmented send takes
constexpr size_t kBuffers = 128;    // the engine's batch
constexpr size_t kBufSize = 4096;
constexpr size_t kPool = 32;        // batches: 16 MiB, more than the caches hold

struct Pool {
  std::vector<uint8_t> mem = std::vector<uint8_t>(kPool * kBuffers * kBufSize);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> free, written;  // batch numbers
  std::vector<int> counts = std::vector<int>(kPool);
  bool stop = false;
  uint8_t* buf(size_t batch, size_t i) { return mem.data() + (batch * kBuffers + i) * kBufSize; }
};

void BM_ReceiveBulkRuns(benchmark::State& state) {
  std::atomic<uint64_t> placed{0};
  auto rx = os::linux::newUdpBind({.inPlace = state.range(0) != 0, .inPlaceCount = &placed});
  auto tx = os::linux::newUdpBind();
  auto port = rx->open(0);
  if (!port.ok() || !tx->open(0).ok()) {
    state.SkipWithError("cannot open loopback sockets");
    return;
  }
  auto to = *os::parseEndpoint("127.0.0.1:" + std::to_string(*port));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    pthread_setname_np(pthread_self(), "sender");
    std::vector<std::vector<uint8_t>> run(kRun, std::vector<uint8_t>(kDatagram, 0x5a));
    std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
    while (!stop.load(std::memory_order_relaxed))
      if (tx->send(spans, to)) break;
  });
  Pool pool;
  for (size_t b = 0; b < kPool; ++b) pool.free.push_back(b);
  // Writes every datagram of a received batch, on another core, and gives the batch back.
  std::thread writer([&] {
    pthread_setname_np(pthread_self(), "writer");
    std::unique_lock lk(pool.mu);
    for (;;) {
      pool.cv.wait(lk, [&] { return pool.stop || !pool.written.empty(); });
      if (pool.written.empty()) return;
      size_t b = pool.written.front();
      pool.written.pop_front();
      int n = pool.counts[b];
      lk.unlock();
      for (int i = 0; i < n; ++i) std::memset(pool.buf(b, size_t(i)), 0x33, kDatagram);
      lk.lock();
      pool.free.push_back(b);
      pool.cv.notify_all();
    }
  });
  std::span<uint8_t> spans[kBuffers];
  size_t sizes[kBuffers];
  os::Endpoint from[kBuffers];
  uint64_t datagrams = 0, bytes = 0;
  uint64_t placedAtStart = 0;
  bool first = true;
  for (auto _ : state) {
    size_t b;
    {
      std::unique_lock lk(pool.mu);
      pool.cv.wait(lk, [&] { return !pool.free.empty(); });
      b = pool.free.front();
      pool.free.pop_front();
    }
    for (size_t i = 0; i < kBuffers; ++i) spans[i] = {pool.buf(b, i), kBufSize};
    auto n = rx->receive(spans, sizes, from);
    if (!n.ok()) {
      state.SkipWithError(("receive: " + n.err.message()).c_str());
      break;
    }
    if (first) placedAtStart = placed.load(), first = false;
    datagrams += uint64_t(*n);
    for (int i = 0; i < *n; ++i) bytes += sizes[i];
    std::lock_guard lk(pool.mu);
    pool.counts[b] = *n;
    pool.written.push_back(b);
    pool.cv.notify_all();
  }
  stop = true;
  {
    std::lock_guard lk(pool.mu);
    pool.stop = true;
    pool.cv.notify_all();
  }
  writer.join();
  base::ignore(rx->close(), "teardown");
  sender.join();
  base::ignore(tx->close(), "teardown");
  state.SetItemsProcessed(int64_t(datagrams));
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["datagrams/call"] = benchmark::Counter(double(datagrams) / double(state.iterations()));
  state.counters["in place"] =
      benchmark::Counter(datagrams ? double(placed.load() - placedAtStart) / double(datagrams) : 0);
}
BENCHMARK(BM_ReceiveBulkRuns)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
