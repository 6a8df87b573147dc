// What the service pays on the link's hot paths: a profile handed over on each new connection
// (normally unchanged), and the secret read and the repeated write of the same secret.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "os/file.h"
#include "os/linux/machine_key.h"
#include "program/service/lifecycle.h"
#include "program/service/inert_network.h"
#include "program/service/secret.h"
#include "tests/support/temp_dir.h"

namespace {

std::string bigProfile(int names) {
  std::string doc = R"({"privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=","address":"10.96.0.7/32","until":)" +
                    std::to_string(std::time(nullptr) + 3600) + R"(,"names":[)";
  for (int i = 0; i < names; ++i) doc += (i ? ",\"" : "\"") + std::to_string(i) + "-site.example\"";
  doc += R"(],"ranges":[)";
  for (int i = 0; i < names / 10; ++i) {
    doc += (i ? ",\"" : "\"") + std::to_string(10 + i / 256 % 200) + "." + std::to_string(i % 256) + ".0.0/16\"";
  }
  return doc + "]}";
}

void BM_KeepProfileUnchanged(benchmark::State& state) {
  testing_support::TempDir dir;
  program::InertNetwork net;
  program::Lifecycle life(dir.path(), net, {});
  if (os::writeFileWhole(dir.file("addresses.txt"), "")) state.SkipWithError("cannot write addresses.txt");
  std::string doc = bigProfile(static_cast<int>(state.range(0)));
  if (life.keepProfile(doc)) state.SkipWithError("profile refused");
  for (auto _ : state) benchmark::DoNotOptimize(life.keepProfile(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_KeepProfileUnchanged)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SecretReadAndSameWrite(benchmark::State& state) {
  testing_support::TempDir dir;
  os::setMachineKeyFile(dir.file("machine.key"));
  std::string path = program::secretPath(dir.path());
  if (program::writeSecret(path, "bench-device-secret")) state.SkipWithError("write failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(program::readSecret(path));
    benchmark::DoNotOptimize(program::writeSecret(path, "bench-device-secret"));
  }
}
BENCHMARK(BM_SecretReadAndSameWrite)->Unit(benchmark::kMicrosecond);

void BM_SecretFirstWrite(benchmark::State& state) {
  testing_support::TempDir dir;
  os::setMachineKeyFile(dir.file("machine.key"));
  int n = 0;
  for (auto _ : state) {
    std::string path = program::secretPath(dir.path()) + std::to_string(n++);
    if (program::writeSecret(path, "bench-device-secret")) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SecretFirstWrite)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
