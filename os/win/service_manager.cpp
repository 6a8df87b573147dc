#include <windows.h>

#include <vector>

#include "os/service_manager.h"
#include "os/win/utf.h"

namespace os {
namespace {

base::Error lastError(const char* what) { return base::fail(std::string(what) + ": error " + std::to_string(GetLastError())); }

class WinService : public ManagedService {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  ~WinService() override { CloseServiceHandle(h_); }

  base::Result<ServiceRunState> state() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_, &st)) return lastError("query");
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: return ServiceRunState::Stopped;
      case SERVICE_START_PENDING: return ServiceRunState::StartPending;
      case SERVICE_STOP_PENDING: return ServiceRunState::StopPending;
      case SERVICE_RUNNING: return ServiceRunState::Running;
      default: return ServiceRunState::Other;
    }
  }

  base::Error sendStop() override {
    SERVICE_STATUS st{};
    return ControlService(h_, SERVICE_CONTROL_STOP, &st) ? base::Error() : lastError("stop");
  }

  base::Result<ServiceConfig> config() override {
    DWORD need = 0;
    QueryServiceConfigW(h_, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need == 0) return lastError("config");
    std::vector<uint8_t> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_, qc, need, &need)) return lastError("config");
    ServiceConfig c;
    c.type = qc->dwServiceType;
    c.startType = qc->dwStartType;
    c.errorControl = qc->dwErrorControl;
    if (qc->lpBinaryPathName) c.commandLine = win::narrow(qc->lpBinaryPathName);
    if (qc->lpDisplayName) c.displayName = win::narrow(qc->lpDisplayName);
    return c;
  }

  base::Error update(const ServiceConfig& c) override {
    std::wstring cmd = win::widen(c.commandLine), display = win::widen(c.displayName);
    if (!ChangeServiceConfigW(h_, c.type, c.startType, SERVICE_NO_CHANGE, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, display.c_str()))
      return lastError("change");
    return describe(c.description);
  }

  base::Error describe(const std::string& text) {
    std::wstring d = win::widen(text);
    SERVICE_DESCRIPTIONW sd{d.data()};
    return ChangeServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, &sd) ? base::Error() : lastError("describe");
  }

  base::Error setRecovery(const std::vector<std::chrono::milliseconds>& restarts, std::chrono::seconds reset) override {
    std::vector<SC_ACTION> actions;
    for (auto d : restarts) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(reset.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    return ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa) ? base::Error() : lastError("recovery");
  }

  base::Error start() override {
    // A locked database (another service is starting) passes; a start that the manager gave
    // up waiting for may still come up, which its state then shows.
    for (int attempt = 0;; ++attempt) {
      if (StartServiceW(h_, 0, nullptr)) return {};
      DWORD e = GetLastError();
      if (e == ERROR_SERVICE_DATABASE_LOCKED && attempt < 60) {
        Sleep(500);
        continue;
      }
      if (e == ERROR_SERVICE_REQUEST_TIMEOUT) {
        for (int i = 0; i < 120; ++i) {
          auto st = state();
          if (st && *st == ServiceRunState::Running) return {};
          if (st && *st == ServiceRunState::Stopped) break;
          Sleep(250);
        }
      }
      SetLastError(e);
      return lastError("start");
    }
  }

  base::Error remove() override {
    if (DeleteService(h_) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) return {};
    return lastError("delete");
  }

 private:
  SC_HANDLE h_;
};

class WinManager : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { CloseServiceHandle(h_); }

  base::Result<std::unique_ptr<ManagedService>> open(const std::string& name) override {
    SC_HANDLE s = OpenServiceW(h_, win::widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (!s) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return base::fail("missing");
      return lastError("open");
    }
    return std::unique_ptr<ManagedService>(new WinService(s));
  }

  base::Result<std::unique_ptr<ManagedService>> create(const ServiceConfig& c) override {
    std::wstring name = win::widen(c.name), display = win::widen(c.displayName), cmd = win::widen(c.commandLine);
    SC_HANDLE s = CreateServiceW(h_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.type, c.startType,
                                 c.errorControl, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s) return lastError("create");
    auto svc = std::make_unique<WinService>(s);
    (void)svc->describe(c.description);
    return std::unique_ptr<ManagedService>(std::move(svc));
  }

 private:
  SC_HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h) return lastError("scm");
  return std::unique_ptr<ServiceManager>(new WinManager(h));
}

}  // namespace os
