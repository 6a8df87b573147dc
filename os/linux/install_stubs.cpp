// The Linux build has no service manager, windows, elevation or per-user registry; the portable
// installer and takeover logic is tested against fakes there. Mutexes are granted.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <strings.h>

#include "os/instance.h"
#include "os/service_manager.h"
#include "os/uninstall.h"
#include "os/user_setup.h"

namespace os {
namespace {
base::Error unsupported() { return base::fail("unsupported"); }
class Granted : public NamedMutex {};
}  // namespace

base::Result<std::unique_ptr<ServiceManager>> connectServiceManager() { return unsupported(); }

base::Result<std::unique_ptr<NamedMutex>> createNamedMutex(const std::string&) {
  return std::unique_ptr<NamedMutex>(new Granted);
}
std::optional<AppWindow> findTopWindow(const std::string&) { return std::nullopt; }
uint32_t windowProcessId(const AppWindow&) { return 0; }
bool postDestroy(const AppWindow&) { return false; }
void raiseWindow(const AppWindow&) {}
base::Result<std::unique_ptr<WatchedProcess>> openWatched(uint32_t) { return unsupported(); }
bool canTerminate(uint32_t) { return false; }
base::Error terminateProcess(uint32_t, std::chrono::milliseconds, bool& gone) {
  gone = false;
  return unsupported();
}
base::Result<FileVersion> fileVersion(const std::string&) { return unsupported(); }
bool askYesNo(const std::string&, const std::string&, unsigned) { return false; }
bool runElevated(const std::string&, const std::string&, std::chrono::milliseconds) { return false; }
base::Error startDetached(const std::string&, const std::vector<std::string>&) { return unsupported(); }

bool samePath(const std::string& a, const std::string& b) {
  char x[PATH_MAX], y[PATH_MAX];
  const char* pa = realpath(a.c_str(), x) ? x : a.c_str();
  const char* pb = realpath(b.c_str(), y) ? y : b.c_str();
  return strcasecmp(pa, pb) == 0;
}

base::Result<std::string> selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return base::fail("self");
  return std::string(buf, static_cast<size_t>(n));
}

std::string envVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}
base::Error setRunValue(const std::string&, const std::string&) { return unsupported(); }
base::Error deleteRunValue(const std::string&) { return unsupported(); }
base::Error deleteUserKey(const std::string&) { return unsupported(); }
std::optional<std::string_view> embeddedWintun() { return std::nullopt; }

base::Error writeUninstallEntry(const std::string&, const UninstallEntry&) { return unsupported(); }
base::Result<bool> deleteUninstallEntry(const std::string&) { return unsupported(); }
bool processElevated() { return geteuid() == 0; }
base::Result<uint32_t> runElevatedCode(const std::string&, const std::string&, std::chrono::milliseconds) {
  return unsupported();
}
PolicyRemoval removePolicyRules() { return {0, unsupported()}; }
base::Result<FilterRemoval> removeTrafficFilters() { return unsupported(); }
base::Result<bool> removeRunValue(const std::string&) { return unsupported(); }
base::Result<bool> deleteWintunDriver(const std::string&) { return false; }
base::Error removeDirAfterExit(const std::string&) { return unsupported(); }
base::Error removeAtRestart(const std::string&) { return unsupported(); }

uint64_t treeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) sum += it->file_size(ec);
  }
  return sum;
}

}  // namespace os
