// The secret store over real files in a directory made once per process, in TMPDIR or else on
// tmpfs when the machine has one (scripts/fuzz-run puts TMPDIR there), so a write costs no disk
// flush. Byte 0 picks what "device.key" holds:
//   0  the rest of the input as it is (another machine's blob, a truncated or forged one):
//      opening it never crashes, and a write never replaces it
//   1  nothing: the rest is a secret to store, which then reads back
//   2  a blob sealed here with the rest XORed onto it (bytes past it appended): it opens to the
//      sealed secret exactly when nothing changed
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "os/file.h"
#include "os/linux/machine_key.h"
#include "os/store.h"
#include "program/service/secret.h"

namespace {

std::string workDir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/kv-fuzz-secret-XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    if (!d) std::abort();
    os::setMachineKeyFile(std::string(d) + "/machine.key");
    static std::string made = d;
    std::atexit([] { base::ignore(os::removeTree(made), "teardown"); });
    return made;
  }();
  return dir;
}

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kSealed = "sealed-secret-0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string path = program::secretPath(workDir());
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::ignore(os::removeFile(path), "best-effort");  // absent on the first input

  if (data[0] % 3 == 1) {
    auto e = program::writeSecret(path, rest);
    std::string want(base::trimSpace(rest));
    if (want.empty()) {
      check(e.is("empty"));
      check(!os::fileExists(path));
      return 0;
    }
    check(!e);
    auto back = program::readSecret(path);
    check(back && *back == want);
    check(!program::writeSecret(path, rest));  // the same secret again is no change
    check(program::writeSecret(path, want + "x").is("exists"));
    back = program::readSecret(path);
    check(back && *back == want);
    return 0;
  }

  std::string bytes = rest;
  bool changed = false;
  if (data[0] % 3 == 2) {
    auto sealed = program::dpapi(kSealed, true);
    check(sealed.ok());
    bytes = *sealed;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i >= bytes.size()) {
        bytes.push_back(rest[i]);
        changed = true;
      } else {
        bytes[i] = static_cast<char>(bytes[i] ^ rest[i]);
        changed |= rest[i] != 0;
      }
    }
  }
  if (os::createNew(path, bytes)) return 0;
  auto secret = program::readSecret(path);
  if (data[0] % 3 == 2) check(changed ? !secret.ok() : secret.ok() && *secret == kSealed);
  base::ignore(program::writeSecret(path, "fuzz-secret"), "judged by the file");
  auto after = os::readFile(path);
  check(after && *after == bytes);  // a stored file is never replaced
  // A random blob never opens; only a sealed one can.
  if (data[0] % 3 == 0 && secret && !secret->empty()) check(bytes.rfind("kvdp1", 0) == 0);
  return 0;
}
