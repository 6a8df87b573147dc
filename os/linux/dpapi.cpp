// Sealed form: "kvdp1" (5 bytes), a random 24-byte nonce, then XChaCha20-Poly1305 of the data
// with the entropy as associated data.
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "os/dpapi.h"
#include "os/file.h"
#include "os/linux/machine_key.h"
#include "os/store.h"
#include "crypto/crypto.h"

namespace os {
namespace {

constexpr std::string_view kMagic = "kvdp1";
constexpr size_t kNonce = 24;

std::mutex keyMu;
std::string keyFile = "/var/lib/kvarnel/machine.key";

base::Result<std::string> loadKey() {
  std::lock_guard lock(keyMu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto have = readIfExists(keyFile);
    if (!have) return have.err;
    if (*have) {
      if ((*have)->size() != 32) return base::fail("key");
      return std::move(**have);
    }
    // Made under a temporary name and linked into place, so a racing process reads either no
    // key or a whole one.
    auto slash = keyFile.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto e = makeDirs(keyFile.substr(0, slash))) return e;
    }
    std::string key(32, '\0');
    uint8_t tag[8];
    if (!crypto::randomBytes({reinterpret_cast<uint8_t*>(key.data()), key.size()}) || !crypto::randomBytes(tag)) {
      return base::fail("random");
    }
    std::string tmp = keyFile + "." + base::hexEncode(tag) + ".tmp";
    if (auto e = createNew(tmp, key)) return e;
    auto linked = hardLink(tmp, keyFile);
    base::ignore(removeFile(tmp), "best-effort");
    crypto::wipe(key.data(), key.size());
    if (linked && attempt == 1) return linked;
  }
  return base::fail("key");
}

}  // namespace

void setMachineKeyFile(const std::string& path) {
  std::lock_guard lock(keyMu);
  keyFile = path;
}

std::string machineKeyFile() {
  std::lock_guard lock(keyMu);
  return keyFile;
}

base::Result<std::string> dpapi(std::string_view data, bool protect, std::string_view entropy) {
  if (data.empty()) return base::fail("empty");
  auto key = loadKey();
  if (!key) return key.err;
  const auto* k = reinterpret_cast<const uint8_t*>(key->data());
  std::span<const uint8_t> aad(reinterpret_cast<const uint8_t*>(entropy.data()), entropy.size());
  std::string out;
  if (protect) {
    out.resize(kMagic.size() + kNonce + data.size() + crypto::kTagSize);
    out.replace(0, kMagic.size(), kMagic);
    auto* nonce = reinterpret_cast<uint8_t*>(out.data()) + kMagic.size();
    if (!crypto::randomBytes({nonce, kNonce})) {
      crypto::wipe(key->data(), key->size());
      return base::fail("random");
    }
    crypto::xaeadSeal({nonce + kNonce, data.size() + crypto::kTagSize},
                          {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, aad, nonce, k);
  } else {
    if (data.size() < kMagic.size() + kNonce + crypto::kTagSize || data.substr(0, kMagic.size()) != kMagic) {
      crypto::wipe(key->data(), key->size());
      return base::fail("decrypt");
    }
    const auto* nonce = reinterpret_cast<const uint8_t*>(data.data()) + kMagic.size();
    size_t sealed = data.size() - kMagic.size() - kNonce;
    out.resize(sealed - crypto::kTagSize);
    bool ok = crypto::xaeadOpen({reinterpret_cast<uint8_t*>(out.data()), out.size()}, {nonce + kNonce, sealed}, aad,
                                    nonce, k);
    if (!ok) {
      crypto::wipe(key->data(), key->size());
      return base::fail("decrypt");
    }
  }
  crypto::wipe(key->data(), key->size());
  return out;
}

}  // namespace os
