// The per-address handshake budget on the handshake thread's path: one address hammering, and
// a table filled with 64k addresses that each come back (and what the full table holds).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "wg/rate_limit.h"

namespace {

os::Endpoint address(uint32_t i) {
  os::Endpoint e;
  e.addr[0] = 10;
  e.addr[1] = uint8_t(i >> 16);
  e.addr[2] = uint8_t(i >> 8);
  e.addr[3] = uint8_t(i);
  e.port = 51820;
  return e;
}

void BM_OneAddress(benchmark::State& state) {
  wg::HandshakeLimiter l;
  auto a = address(1);
  int64_t t = 1'000'000'000'000;
  for (auto _ : state) {
    t += 1000;
    benchmark::DoNotOptimize(l.allow(a, wg::Nanos(t)));
  }
}
BENCHMARK(BM_OneAddress);

void BM_FullTable(benchmark::State& state) {
  size_t before = mallinfo2().uordblks;
  wg::HandshakeLimiter l;
  const uint32_t n = wg::HandshakeLimiter::kMaxEntries;
  int64_t t = 1'000'000'000'000;
  for (uint32_t i = 0; i < n; ++i) l.allow(address(i), wg::Nanos(t));
  state.counters["heap_bytes"] = double(mallinfo2().uordblks - before);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.allow(address(i++ % (n + 1)), wg::Nanos(t)));  // one address never fits
  }
  state.counters["entries"] = double(l.size());
}
BENCHMARK(BM_FullTable);

}  // namespace

BENCHMARK_MAIN();
