// The link's cost: one "state" exchange over the Unix socket, and decoding a profile-sized line.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

#include "os/file.h"
#include "program/link/app.h"
#include "program/link/service.h"
#include "tests/support/temp_dir.h"

namespace {

class IdleOps final : public program::ServiceOps {
 public:
  base::Error keepProfile(const std::string&) override { return {}; }
  bool tunnelRunning() override { return true; }
  base::Error tunnelStart() override { return {}; }
  void tunnelStop() override {}
  void tunnelLeave() override {}
  base::Result<std::string> readSecret() override { return std::string(); }
  base::Error writeSecret(const std::string&) override { return {}; }
  program::RestrictionStatus currentStatus() override { return {}; }
  void clearBlockReleased() override {}
  void setBlock() override {}
};

void BM_StateExchange(benchmark::State& state) {
  testing_support::TempDir dir;
  std::string name = dir.file("bench.sock");
  auto l = os::listenLink(name);
  if (!l) {
    state.SkipWithError(l.err.message().c_str());
    return;
  }
  IdleOps ops;
  std::mutex tunnelMu;
  program::LinkService svc(ops, tunnelMu);
  std::thread acc([&] { svc.acceptLinks(**l); });
  {
    program::AppLink::Options o;
    o.dial = [name] { return os::dialLink(name); };
    program::AppLink app(std::move(o));
    for (auto _ : state) {
      auto r = app.exchange("state", "", "", std::chrono::seconds(10));
      if (!r) state.SkipWithError(r.err.message().c_str());
    }
    app.dropLinkNow();
  }
  (*l)->close();
  acc.join();
}
BENCHMARK(BM_StateExchange)->UseRealTime();

void BM_DecodeRequestWithProfile(benchmark::State& state) {
  std::string profile = "{\"names\":[";
  for (int i = 0; i < 2000; ++i) profile += (i ? ",\"" : "\"") + std::string("site") + std::to_string(i) + ".example\"";
  profile += "],\"until\":4.1e9}";
  std::string line = program::encodeRequest({"up", profile, ""});
  for (auto _ : state) benchmark::DoNotOptimize(program::decodeRequest(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeRequestWithProfile);

}  // namespace

BENCHMARK_MAIN();
