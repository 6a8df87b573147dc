// The service under the real service control manager: this test binary installs itself as a
// service, starts it, and stops it again. Wine connects a dispatcher to whichever service the
// manager started last, so these tests run alone (SERIAL), never beside another service start.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "os/service_control.h"
#include "os/win/utf.h"
#include "program/link/app.h"
#include "program/service/core.h"
#include "program/service/host.h"
#include "tests/service/fakes.h"
#include "tests/support/temp_dir.h"

namespace {

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

std::wstring selfPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, n);
}

// Waits for the service state; returns the last status seen.
SERVICE_STATUS waitState(SC_HANDLE svc, DWORD want, int seconds = 90) {
  SERVICE_STATUS st{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (QueryServiceStatus(svc, &st) && st.dwCurrentState != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st;
}

std::string readLog(const std::string& dir) {
  auto t = os::readFile(os::joinPath(dir, "vpn.log"));
  return t ? *t : "";
}

class InstalledService : public ::testing::Test {
 protected:
  void install(bool failListen) {
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.h) << GetLastError();
    name = L"KvarnelTest-" + std::to_wstring(GetCurrentProcessId()) + (failListen ? L"-f" : L"");
    dir = root.file("svc");
    pipe = failListen ? "\\\\.\\nopipe\\x" : "\\\\.\\pipe\\" + os::win::narrow(name);
    std::wstring cmd = L"\"" + selfPath() + L"\" --kv-service-child " + name + L" \"" + os::win::widen(dir) + L"\" " +
                       os::win::widen(pipe);
    svc.h = CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr);
    ASSERT_TRUE(svc.h) << GetLastError();
  }
  void TearDown() override {
    if (svc.h) {
      SERVICE_STATUS st{};
      ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
      waitState(svc.h, SERVICE_STOPPED, 30);
      DeleteService(svc.h);
    }
  }
  testing_support::TempDir root;
  std::string dir, pipe;
  std::wstring name;
  Handle scm, svc;
};

TEST_F(InstalledService, StartsRunsAndStopsCleanly) {
  install(false);
  ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st = waitState(svc.h, SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "the service never reported running";
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_NE(readLog(dir).find(" svc.start build=86\n"), std::string::npos) << readLog(dir);

  // The app's half of the link over the real named pipe.
  program::AppLink::Options o;
  o.dataDir = root.file("app");
  ASSERT_FALSE(os::makeDirs(o.dataDir));
  o.dial = [p = pipe] { return os::dialLink(p); };
  program::AppLink app(std::move(o));
  auto hello = app.exchange("hello", "", "", std::chrono::seconds(5));
  ASSERT_TRUE(hello.ok()) << hello.err.message();
  EXPECT_TRUE(hello->ok);
  EXPECT_FALSE(hello->up);
  EXPECT_EQ(hello->build, 86);
  std::string doc = R"({"privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=","address":"10.96.0.2","until":)" +
                    std::to_string(std::time(nullptr) + 3600) + "}";
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(root.file("app"), "session.json"), doc));
  auto up = app.exchange("up", "", "", std::chrono::seconds(30));
  ASSERT_TRUE(up.ok()) << up.err.message();
  EXPECT_TRUE(up->ok) << up->error;
  EXPECT_TRUE(up->up);
  auto put = app.exchange("secret-put", "", "dev-secret-scm", std::chrono::seconds(5));
  ASSERT_TRUE(put.ok() && put->ok && put->keeps) << readLog(dir);
  auto get = app.exchange("secret-get", "", "", std::chrono::seconds(5));
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->secret, "dev-secret-scm");

  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  st = waitState(svc.h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "the service never stopped";
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  std::string log = readLog(dir);
  EXPECT_NE(log.find(" svc.stop\n"), std::string::npos) << log;
  // The tunnel was closed and the block released before the service reported stopped.
  EXPECT_NE(log.find(" child.calls hostDNS,createAdapter,configureTunnel Ormesk 10.96.0.2,useAdapter Ormesk,"
                     "engine.Start,engine.Close,adapter.close,forgetRoutes,releaseBlock\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dev-secret-scm"), std::string::npos);
}

TEST_F(InstalledService, ListenerFailureStopsWithServiceSpecificCodeOne) {
  install(true);
  // This service stops on its own right after it starts. Wine's manager answers the start with
  // "did not respond in time" (1053) when the stop comes before its wait for the start is over,
  // which a loaded machine makes likely; what counts is how the service ended.
  if (!StartServiceW(svc.h, 0, nullptr)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  }
  SERVICE_STATUS st = waitState(svc.h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  EXPECT_NE(readLog(dir).find(" svc.listen err="), std::string::npos) << readLog(dir);
}

TEST(ServiceDispatcher, OutsideTheControlManagerFails) {
  bool ran = false;
  auto e = os::runServiceDispatcher("KvarnelNot", [&](os::ServiceSession&) {
    ran = true;
    return os::ServiceExit{};
  });
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("1063"), std::string::npos) << e.message();
  EXPECT_FALSE(ran);
}

}  // namespace

// Child mode: the service role as the control manager starts it, with the real link on a pipe of
// its own and recording fakes for the network setup, the adapter and the supervisor.
int serviceChild(int argc, char** argv) {
  if (argc < 5) return 9;
  service_test::Recorder rec;
  service_test::FakeNet net(rec);
  service_test::FakeParts parts(rec);
  program::ServicePlatform p;
  p.dir = argv[3];
  p.serviceName = argv[2];
  p.linkName = argv[4];
  p.platform = "windows";
  p.net = &net;
  p.parts = parts.parts();
  p.dispatch = [&](const std::string& name, std::function<os::ServiceExit(os::ServiceSession&)> body) {
    return os::runServiceDispatcher(name, [&](os::ServiceSession& s) {
      rec.clear();
      auto exit = body(s);
      std::string calls;
      for (auto& c : rec.calls()) {
        // The link's block tasks and the address fetch run at their own pace.
        if (c.rfind("setBlock", 0) == 0 || c == "fetchAddresses") continue;
        calls += (calls.empty() ? "" : ",") + c;
      }
      client::logf("child.calls %s", calls);
      return exit;
    });
  };
  program::runService(p);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--kv-service-child") == 0) return serviceChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
