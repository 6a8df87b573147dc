// Our primitives side by side with libsodium's (and, for the AEAD, OpenSSL's EVP) in one run.
// After the run a table gives, per operation, our time, libsodium's, OpenSSL's and the ratios
// (ours / theirs; below 1 is faster). OpenSSL is linked here only, never by the product.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/x25519_path.h"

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
// OpenSSL's EVP chacha20-poly1305 with a context set up once, as a long-lived sender would.
void BM_SealOpenssl(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> out(n + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : st) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(n));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}
void BM_OpenOpenssl(benchmark::State& st) {
  size_t n = size_t(st.range(0));
  auto key = filled(32, 1), nonce = filled(12, 2), plain = filled(n, 3);
  std::vector<uint8_t> sealed(n + kTagSize), out(n + 16);
  aeadSeal(sealed, plain, {}, nonce.data(), key.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : st) {
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), sealed.data() + n);
    int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
    if (ok != 1) st.SkipWithError("openssl refused its own seal");
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(ctx);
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
// The radix-2^51 ladder that processors without BMI2 and ADX run, for the comparison in one run.
void BM_X25519Radix51(benchmark::State& st) {
  detail::x25519ForcePath("radix51");
  auto s = filled(32, 7), p = filled(32, 9);
  uint8_t out[32];
  for (auto _ : st) {
    x25519(out, s.data(), p.data());
    benchmark::DoNotOptimize(out);
    p[0] = out[0];
  }
  detail::x25519ForcePath(nullptr);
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
BENCHMARK(BM_SealOpenssl)->Arg(64)->Arg(1420)->Arg(16384);
PAIR(Open, ->Arg(64)->Arg(1420)->Arg(16384));
BENCHMARK(BM_OpenOpenssl)->Arg(64)->Arg(1420)->Arg(16384);
PAIR(ChaCha20, ->Arg(1420)->Arg(16384));
PAIR(Poly1305, ->Arg(1420)->Arg(16384));
PAIR(X25519, );
BENCHMARK(BM_X25519Radix51);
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
        (std::strcmp(side, "Ours") == 0 ? ours_ : std::strcmp(side, "Sodium") == 0 ? theirs_ : openssl_)[key] = t;
        order_.emplace(key, order_.size());
      };
      if (auto at = name.find("Ours"); at != std::string::npos) put("Ours", at);
      if (auto at = name.find("Sodium"); at != std::string::npos) put("Sodium", at);
      if (auto at = name.find("Openssl"); at != std::string::npos) put("Openssl", at);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<std::pair<size_t, std::string>> keys;
    for (auto& [k, i] : order_) keys.emplace_back(i, k);
    std::sort(keys.begin(), keys.end());
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nchacha20 path: %s, OPENSSL_ia32cap=%s\n%-24s %14s %14s %8s %14s %8s\n", detail::chacha20Path(),
                cap ? cap : "(unset)", "operation", "ours", "libsodium", "ratio", "openssl", "ratio");
    for (auto& [i, k] : keys) {
      if (!ours_.count(k) || !theirs_.count(k)) continue;
      std::printf("%-24s %11.0f ns %11.0f ns %8.2f", k.c_str(), ours_[k], theirs_[k], ours_[k] / theirs_[k]);
      if (openssl_.count(k)) std::printf(" %11.0f ns %8.2f", openssl_[k], ours_[k] / openssl_[k]);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> ours_, theirs_, openssl_;
  std::map<std::string, size_t> order_;
};

}  // namespace

int main(int argc, char** argv) {
  // KV_CHACHA20_PATH=avx2 (or sse2, portable, avx512) measures a path other than the automatic one.
  const char* forced = std::getenv("KV_CHACHA20_PATH");
  // On a forced AVX2 path OpenSSL must race without AVX-512 too. It reads its capability mask when
  // the library loads, so the run starts again with the mask (cpuid leaf 7 EBX: F, DQ, IFMA, PF,
  // ER, CD, BW, VL) in the environment.
  if (forced && std::strcmp(forced, "avx2") == 0 && !std::getenv("OPENSSL_ia32cap")) {
    setenv("OPENSSL_ia32cap", ":~0xDC230000", 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  if (sodium_init() < 0) return 1;
  if (forced) detail::chacha20ForcePath(forced);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
