#include "os/win/wintun.h"

#include <ifdef.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "os/win/utf.h"

namespace os::win {

namespace {

constexpr int kBatch = 128;

template <class F>
bool resolve(HMODULE m, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

std::wstring programDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  auto slash = buf.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : buf.substr(0, slash);
}

base::Result<std::shared_ptr<const WintunApi>> loadFrom(const std::wstring& path) {
  // An absolute path with LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own dependencies come from
  // its directory and the system, never the current directory.
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m) return base::fail("wintun: missing wintun.dll (code " + std::to_string(GetLastError()) + ")");
  auto api = std::make_shared<WintunApi>();
  api->module = m;
  std::string missing;
  resolve(m, "WintunCreateAdapter", api->createAdapter, missing);
  resolve(m, "WintunOpenAdapter", api->openAdapter, missing);
  resolve(m, "WintunCloseAdapter", api->closeAdapter, missing);
  resolve(m, "WintunGetAdapterLUID", api->getAdapterLuid, missing);
  resolve(m, "WintunGetRunningDriverVersion", api->getRunningDriverVersion, missing);
  resolve(m, "WintunSetLogger", api->setLogger, missing);
  resolve(m, "WintunStartSession", api->startSession, missing);
  resolve(m, "WintunEndSession", api->endSession, missing);
  resolve(m, "WintunGetReadWaitEvent", api->getReadWaitEvent, missing);
  resolve(m, "WintunReceivePacket", api->receivePacket, missing);
  resolve(m, "WintunReleaseReceivePacket", api->releaseReceivePacket, missing);
  resolve(m, "WintunAllocateSendPacket", api->allocateSendPacket, missing);
  resolve(m, "WintunSendPacket", api->sendPacket, missing);
  if (!missing.empty()) {
    FreeLibrary(m);
    return base::fail("wintun: wintun.dll lacks " + missing);
  }
  return std::shared_ptr<const WintunApi>(api);
}

// ConvertInterfaceLuidToAlias from the system's iphlpapi.dll.
using LuidToAliasFn = DWORD(WINAPI*)(const NET_LUID*, wchar_t*, SIZE_T);

LuidToAliasFn luidToAlias() {
  static LuidToAliasFn fn = [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<LuidToAliasFn>(reinterpret_cast<void*>(GetProcAddress(m, "ConvertInterfaceLuidToAlias")))
             : nullptr;
  }();
  return fn;
}

class WintunDevice final : public os::TunDevice {
 public:
  WintunDevice(std::shared_ptr<const WintunApi> api, wintun::Adapter adapter, wintun::Session session, int mtu)
      : api_(std::move(api)), adapter_(adapter), session_(session), mtu_(mtu) {
    readEvent_ = api_->getReadWaitEvent(session_);
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~WintunDevice() override {
    base::ignore(close(), "teardown");
    if (wake_) CloseHandle(wake_);
  }

  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::shared_lock lock(mu_);
    std::lock_guard rl(readMu_);
    size_t want = std::min({bufs.size(), sizes.size(), size_t(kBatch)});
    if (want == 0) return base::fail("read: no buffers");
    for (;;) {
      if (closed_.load()) return base::fail("closed");
      size_t n = 0;
      while (n < want) {
        DWORD size = 0;
        BYTE* p = api_->receivePacket(session_, &size);
        if (!p) {
          DWORD e = GetLastError();
          if (e == ERROR_NO_MORE_ITEMS) break;
          if (n) return int(n);
          if (e == ERROR_HANDLE_EOF) return base::fail("closed");
          return base::fail("read: wintun error " + std::to_string(e));
        }
        // A packet that does not fit the caller's buffer cannot be delivered: drop it.
        if (bufs[n].size() >= offset + size) {
          std::memcpy(bufs[n].data() + offset, p, size);
          sizes[n++] = size;
        }
        api_->releaseReceivePacket(session_, p);
      }
      if (n) return int(n);
      HANDLE wait[2] = {readEvent_, wake_};
      WaitForMultipleObjects(2, wait, FALSE, INFINITE);
    }
  }

  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return base::fail("closed");
    std::lock_guard wl(writeMu_);
    int written = 0;
    for (auto& b : bufs) {
      if (b.size() <= offset) continue;
      DWORD size = DWORD(b.size() - offset);
      BYTE* p = api_->allocateSendPacket(session_, size);
      if (!p) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return base::fail("closed");
        // A full ring drops the packet, as a busy link would.
        if (e == ERROR_BUFFER_OVERFLOW) continue;
        return base::fail("write: wintun error " + std::to_string(e));
      }
      std::memcpy(p, b.data() + offset, size);
      api_->sendPacket(session_, p);
      ++written;
    }
    return written;
  }

  base::Result<int> mtu() override {
    if (closed_.load()) return base::fail("closed");
    return mtu_;
  }
  // The interface's alias as Windows has it, read from the adapter's LUID: the name asked for
  // may be taken by an older adapter, and Windows then gives this one another ("Ormesk 2").
  // netsh and the address watch find the adapter only by this name.
  base::Result<std::string> name() override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return base::fail("closed");
    auto toAlias = luidToAlias();
    if (!toAlias) return base::fail("wintun: adapter name: no ConvertInterfaceLuidToAlias");
    NET_LUID luid{};
    api_->getAdapterLuid(adapter_, &luid);
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    DWORD r = toAlias(&luid, alias, IF_MAX_STRING_SIZE + 1);
    if (r != NO_ERROR) return base::fail("wintun: adapter name: error " + std::to_string(r));
    std::string name = narrow(alias);
    if (name.empty()) return base::fail("wintun: adapter name: empty");
    return name;
  }
  int batchSize() override { return kBatch; }

  // The adapter is up while its session runs: one Up, then nothing until close.
  std::optional<TunEvent> nextEvent() override {
    if (!sentUp_.exchange(true) && !closed_.load()) return TunEvent::Up;
    WaitForSingleObject(wake_, INFINITE);
    return std::nullopt;
  }

  base::Error close() override {
    if (closed_.exchange(true)) return {};
    SetEvent(wake_);
    std::unique_lock lock(mu_);
    api_->endSession(session_);
    api_->closeAdapter(adapter_);
    session_ = adapter_ = nullptr;
    return {};
  }

 private:
  std::shared_ptr<const WintunApi> api_;
  wintun::Adapter adapter_;
  wintun::Session session_;
  int mtu_;
  HANDLE readEvent_ = nullptr, wake_ = nullptr;
  std::shared_mutex mu_;  // shared: I/O; exclusive: close ends the session
  std::mutex readMu_, writeMu_;
  std::atomic<bool> closed_{false}, sentUp_{false};
};

}  // namespace

base::Result<std::shared_ptr<const WintunApi>> loadWintun(const std::wstring& path) {
  static std::mutex mu;
  static std::shared_ptr<const WintunApi> loaded;
  std::lock_guard l(mu);
  if (loaded && path.empty()) return loaded;
  std::wstring full = path;
  if (full.empty()) {
    std::wstring dir = programDirectory();
    if (dir.empty()) return base::fail("wintun: missing wintun.dll (no program directory)");
    full = dir + L"\\wintun.dll";
  }
  auto r = loadFrom(full);
  if (r.ok() && path.empty()) loaded = r.value;
  return r;
}

base::Result<std::unique_ptr<os::TunDevice>> openWintun(const WintunOptions& o) {
  DWORD cap = o.ringCapacity;
  if (cap < wintun::kMinRingCapacity || cap > wintun::kMaxRingCapacity || (cap & (cap - 1)) != 0)
    return base::fail("wintun: ring capacity");
  auto api = loadWintun(o.dllPath);
  if (!api.ok()) return api.err;
  const WintunApi& w = **api;
  wintun::Adapter adapter = w.createAdapter(o.name.c_str(), o.tunnelType.c_str(), nullptr);
  if (!adapter) return base::fail("wintun: create adapter: error " + std::to_string(GetLastError()));
  wintun::Session session = w.startSession(adapter, cap);
  if (!session) {
    DWORD e = GetLastError();
    w.closeAdapter(adapter);
    return base::fail("wintun: start session: error " + std::to_string(e));
  }
  return std::unique_ptr<os::TunDevice>(
      std::make_unique<WintunDevice>(*api, adapter, session, o.mtu));
}

}  // namespace os::win
