#include "program/service/secret.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/text.h"
#include "client/settings.h"
#include "os/dpapi.h"
#include "os/file.h"
#include "os/identity.h"
#include "os/service_dir.h"
#include "os/store.h"
#include "crypto/crypto.h"

namespace program {
namespace {

std::string parentOf(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string secretPath(const std::string& dir) { return os::joinPath(dir, "device.key"); }

base::Result<std::string> dpapi(std::string_view data, bool protect) {
  return os::dpapi(data, protect, client::settings().dpapiEntropy);
}

base::Result<std::string> readSecret(const std::string& path) {
  auto sealed = os::readIfExists(path);
  if (!sealed) return sealed.err;
  if (!*sealed) return std::string();
  auto plain = dpapi(**sealed, false);
  if (!plain) return plain.err;
  std::string out(base::trimSpace(*plain));
  crypto::wipe(plain->data(), plain->size());
  return out;
}

base::Error writeSecret(const std::string& path, const std::string& secret) {
  // Reading trims, so the comparisons do too: a blank secret would store a file that reads as
  // none and can then never be replaced, and a padded one would fail its own readback.
  std::string_view want = base::trimSpace(secret);
  if (want.empty()) return base::fail("empty");
  // A file that does not decrypt fails here, so it is never overwritten.
  auto stored = readSecret(path);
  if (!stored) return stored.err;
  if (!stored->empty()) return *stored == want ? base::Error() : base::fail("exists");

  auto sealed = dpapi(secret, true);
  if (!sealed) return sealed.err;
  if (auto e = os::makeDirs(parentOf(path))) return e;

  uint8_t tag[8];
  if (!crypto::randomBytes(tag)) return base::fail("random");
  std::string tmp = path + "." + base::hexEncode(tag) + ".tmp";
  if (auto e = os::createNew(tmp, *sealed)) return e;
  // The link fails when the secret file exists, so a concurrent writer is never overwritten.
  auto linked = os::hardLink(tmp, path);
  base::ignore(os::removeFile(tmp), "best-effort");
  if (linked) return linked;

  auto back = readSecret(path);
  if (!back || *back != want) return base::fail("readback");
  return {};
}

std::string deviceIDFrom(std::string_view guid) {
  std::string text = base::toLower(base::trimSpace(guid));
  if (text.empty()) return {};
  std::string input = "kvarnel:" + text;
  auto digest = crypto::sha256({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  return "w-" + base::hexEncode(std::span<const uint8_t>(digest.data(), 16));
}

std::string machineID() {
  auto guid = os::machineGuid();
  if (!guid) return {};
  return deviceIDFrom(*guid);
}

std::string claimServiceDir(const std::string& path, int64_t nowSeconds) {
  std::string moved;
  auto owner = os::dirOwner(path);
  if (owner && !os::trustedOwner(*owner)) {
    std::string aside = path + ".foreign-" + std::to_string(nowSeconds);
    if (os::renamePath(path, aside)) {
      base::ignore(os::removeTree(path), "best-effort");
    } else {
      moved = aside;
    }
  }
  base::ignore(os::makeDirs(path), "best-effort");
  base::ignore(os::protectServiceDir(path), "best-effort");
  return moved;
}

}  // namespace program
