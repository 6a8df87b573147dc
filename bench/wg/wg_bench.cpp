// The engine without the kernel: two devices in one process over the in-memory network, packets
// injected at one TUN and taken at the other; and the handshake's cost.
#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "wg/device_impl.h"
#include "wg/loopback.h"
#include "wg/noise.h"

namespace {

using namespace std::chrono_literals;

struct Side {
  std::string priv, pub;
  std::array<uint8_t, 32> pubKey{};
  std::unique_ptr<wg::Device> dev;
  std::optional<wg::loopback::TunHandle> tun;
  Side() {
    crypto::Key k;
    crypto::randomBytes(k);
    crypto::clampScalar(k.data());
    crypto::x25519Base(pubKey.data(), k.data());
    priv = base::hexEncode(k);
    pub = base::hexEncode(pubKey);
  }
};

std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

void BM_PairThroughput(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  wg::loopback::Network net;
  Side a, b;
  for (Side* s : {&a, &b}) {
    auto [t, h] = wg::loopback::newTun(1500);
    s->tun.emplace(h);
    s->dev = wg::createDevice(std::move(t), net.newBind(), nullptr);
  }
  base::Error e = a.dev->set("private_key=" + a.priv + "\nlisten_port=51001\npublic_key=" + b.pub +
                             "\nendpoint=127.0.0.1:51002\nallowed_ip=10.0.0.2/32\n");
  if (!e) e = b.dev->set("private_key=" + b.priv + "\nlisten_port=51002\npublic_key=" + a.pub + "\nallowed_ip=10.0.0.1/32\n");
  if (!e) e = a.dev->up();
  if (!e) e = b.dev->up();
  if (e) {
    state.SkipWithError(("setup: " + e.message()).c_str());
    return;
  }
  auto p = packet(size);
  std::vector<uint8_t> got;
  a.tun->inject(p);
  if (!b.tun->take(got, 10s)) {
    state.SkipWithError("no handshake");
    return;
  }
  constexpr int kBurst = 256;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) a.tun->inject(p);
    int seen = 0;
    while (seen < kBurst && b.tun->take(got, 1s)) ++seen;
    if (seen < kBurst) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * static_cast<int64_t>(size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}
BENCHMARK(BM_PairThroughput)->Arg(1420)->Arg(100)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  wg::noise::Identity a, b;
  for (auto* id : {&a, &b}) {
    crypto::randomBytes(id->privateKey);
    crypto::clampScalar(id->privateKey.data());
    crypto::x25519Base(id->publicKey.data(), id->privateKey.data());
    id->set = true;
  }
  int64_t t = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    wg::noise::Handshake atB, btA;
    atB.remoteStatic = b.publicKey;
    atB.precompute(a);
    btA.remoteStatic = a.publicKey;
    btA.precompute(b);
    uint8_t init[148], resp[92], ts[12];
    wg::noise::tai64n(ts, t += 1'000'000'000);
    wg::noise::InitiationScan scan;
    wg::noise::SessionKeys ka, kb;
    bool ok = wg::noise::createInitiation(a, atB, 1, 1, ts, init) && wg::noise::scanInitiation(b, init, scan) &&
              wg::noise::acceptInitiation(btA, scan, init, std::chrono::seconds(100)) &&
              wg::noise::createResponse(btA, 2, 2, resp) && wg::noise::consumeResponse(a, atB, resp) &&
              wg::noise::deriveKeys(atB, ka) && wg::noise::deriveKeys(btA, kb);
    if (!ok) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
