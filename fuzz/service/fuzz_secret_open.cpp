// Whatever bytes sit in "device.key" (another machine's blob, a truncated or forged one), opening
// them never crashes, and a write never replaces them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/file.h"
#include "os/linux/machine_key.h"
#include "os/store.h"
#include "program/service/secret.h"

namespace {

std::string workDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kv-fuzz-secret-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    os::setMachineKeyFile(std::string(d) + "/machine.key");
    static std::string made = d;
    std::atexit([] { base::ignore(os::removeTree(made), "teardown"); });
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = program::secretPath(workDir());
  std::string bytes(reinterpret_cast<const char*>(data), size);
  base::ignore(os::removeFile(path), "best-effort");  // absent on the first input
  if (os::createNew(path, bytes)) return 0;
  auto secret = program::readSecret(path);
  auto e = program::writeSecret(path, "fuzz-secret");
  auto after = os::readFile(path);
  if (!after || *after != bytes) std::abort();  // a stored file was replaced
  if (bytes.empty()) return 0;
  // A random blob never opens; only a sealed one can.
  if (secret && !secret->empty() && bytes.rfind("kvdp1", 0) != 0) std::abort();
  return 0;
}
