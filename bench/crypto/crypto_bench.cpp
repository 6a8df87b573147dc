// Our primitives side by side with libsodium's in one run. After the run a table gives, per
// operation, our time, libsodium's and the ratio (ours / theirs; below 1 is faster).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"

using namespace crypto;

namespace {

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

void BM_SealOurs(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> out(n + kTagSize);
  for (auto _ : st) {
    aeadSeal(out, plain, {}, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_SealSodium(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> out(n + kTagSize);
  unsigned long long clen;
  for (auto _ : st) {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, plain.data(), n, nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_OpenOurs(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> sealed(n + kTagSize), out(n);
  aeadSeal(sealed, plain, {}, nonce.data(), key.data());
  for (auto _ : st) {
    bool ok = aeadOpen(out, sealed, {}, nonce.data(), key.data());
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_OpenSodium(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> sealed(n + kTagSize), out(n);
  aeadSeal(sealed, plain, {}, nonce.data(), key.data());
  unsigned long long mlen;
  for (auto _ : st) {
    int r = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, sealed.data(), sealed.size(), nullptr,
                                                      0, nonce.data(), key.data());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
// The two halves of the AEAD on their own, to see which one a change moves.
void BM_ChaCha20Ours(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), data = filled(n, 3);
  for (auto _ : st) {
    chacha20Xor(data, data, key.data(), nonce.data(), 1);
    benchmark::DoNotOptimize(data.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_ChaCha20Sodium(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), data = filled(n, 3);
  for (auto _ : st) {
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), n, nonce.data(), 1, key.data());
    benchmark::DoNotOptimize(data.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_Poly1305Ours(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), data = filled(n, 3);
  uint8_t tag[16];
  for (auto _ : st) {
    poly1305(tag, data, key.data());
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_Poly1305Sodium(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), data = filled(n, 3);
  uint8_t tag[16];
  for (auto _ : st) {
    crypto_onetimeauth_poly1305(tag, data.data(), n, key.data());
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_X25519Ours(benchmark::State& st) {
  auto s = filled(32, 7), p = filled(32, 9);
  uint8_t out[32];
  for (auto _ : st) {
    x25519(out, s.data(), p.data());
    benchmark::DoNotOptimize(out);
    p[0] = out[0];
  }
}
void BM_X25519Sodium(benchmark::State& st) {
  auto s = filled(32, 7), p = filled(32, 9);
  uint8_t out[32];
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(out, s.data(), p.data()));
    p[0] = out[0];
  }
}
void BM_X25519BaseOurs(benchmark::State& st) {
  auto s = filled(32, 7);
  uint8_t out[32];
  for (auto _ : st) {
    x25519Base(out, s.data());
    benchmark::DoNotOptimize(out);
  }
}
void BM_X25519BaseSodium(benchmark::State& st) {
  auto s = filled(32, 7);
  uint8_t out[32];
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519_base(out, s.data()));
  }
}
void BM_Blake2sOurs(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto data = filled(n, 5);
  uint8_t out[32];
  for (auto _ : st) {
    blake2s(out, 32, data);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
// libsodium has no BLAKE2s; its BLAKE2b (crypto_generichash) is the nearest yardstick.
void BM_Blake2sSodium(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto data = filled(n, 5);
  uint8_t out[32];
  for (auto _ : st) {
    crypto_generichash(out, 32, data.data(), n, nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
struct Signed {
  uint8_t pk[32], sig[64];
  std::vector<uint8_t> msg = std::vector<uint8_t>(300, 0x42);
  Signed() {
    uint8_t sk[64];
    crypto_sign_keypair(pk, sk);
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  }
};
void BM_Ed25519VerifyOurs(benchmark::State& st) {
  static Signed s;
  for (auto _ : st) benchmark::DoNotOptimize(ed25519Verify(s.pk, s.msg, s.sig));
}
void BM_Ed25519VerifySodium(benchmark::State& st) {
  static Signed s;
  for (auto _ : st) benchmark::DoNotOptimize(crypto_sign_verify_detached(s.sig, s.msg.data(), s.msg.size(), s.pk));
}
void BM_Sha256Ours(benchmark::State& st) {
  auto data = filled(size_t(st.range(0)), 5);
  for (auto _ : st) benchmark::DoNotOptimize(sha256(data));
  st.SetBytesProcessed(int64_t(st.iterations() * data.size()));
}
void BM_Sha256Sodium(benchmark::State& st) {
  auto data = filled(size_t(st.range(0)), 5);
  uint8_t out[32];
  for (auto _ : st) {
    crypto_hash_sha256(out, data.data(), data.size());
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * data.size()));
}

#define PAIR(name, ...)                          \
  BENCHMARK(BM_##name##Ours) __VA_ARGS__;        \
  BENCHMARK(BM_##name##Sodium) __VA_ARGS__
PAIR(Seal, ->Arg(64)->Arg(1420)->Arg(16384));
PAIR(Open, ->Arg(64)->Arg(1420)->Arg(16384));
PAIR(ChaCha20, ->Arg(1420)->Arg(16384));
PAIR(Poly1305, ->Arg(1420)->Arg(16384));
PAIR(X25519, );
PAIR(X25519Base, );
PAIR(Blake2s, ->Arg(64)->Arg(1420));
PAIR(Ed25519Verify, );
PAIR(Sha256, ->Arg(1420)->Arg(65536));

// Collects each run's time per iteration and prints the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      double t = r.GetAdjustedRealTime();
      auto put = [&](const char* side, size_t at) {
        std::string key = name.substr(3, at - 3) + name.substr(at + std::strlen(side));
        (std::strcmp(side, "Ours") == 0 ? ours_ : theirs_)[key] = t;
        order_.emplace(key, order_.size());
      };
      if (auto at = name.find("Ours"); at != std::string::npos) put("Ours", at);
      if (auto at = name.find("Sodium"); at != std::string::npos) put("Sodium", at);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<std::pair<size_t, std::string>> keys;
    for (auto& [k, i] : order_) keys.emplace_back(i, k);
    std::sort(keys.begin(), keys.end());
    std::printf("\nchacha20 path: %s\n%-24s %14s %14s %8s\n", detail::chacha20Path(), "operation", "ours",
                "libsodium", "ratio");
    for (auto& [i, k] : keys) {
      if (!ours_.count(k) || !theirs_.count(k)) continue;
      std::printf("%-24s %11.0f ns %11.0f ns %8.2f\n", k.c_str(), ours_[k], theirs_[k], ours_[k] / theirs_[k]);
    }
  }

 private:
  std::map<std::string, double> ours_, theirs_;
  std::map<std::string, size_t> order_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // KV_CHACHA20_PATH=avx2 (or sse2, portable, avx512) measures a path other than the automatic one.
  if (const char* p = std::getenv("KV_CHACHA20_PATH")) detail::chacha20ForcePath(p);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
