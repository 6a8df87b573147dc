// The service under the real control manager with the whole network setup: the real policy rules
// in the registry (under a key of this test), the WFP filter over the recording stand-in of
// fwpuclnt, and a recording command runner in place of netsh (Wine's netsh does not set routes).
// The app's half of the link connects, brings the tunnel up and down, and the service stops; the
// setup must have done each step and left nothing behind. Runs alone (SERIAL), as every test that
// starts a service under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "os/name_policy.h"
#include "os/netinfo.h"
#include "os/win/name_policy.h"
#include "os/win/utf.h"
#include "os/win/wfp.h"
#include "program/link/app.h"
#include "program/network/network.h"
#include "program/service/core.h"
#include "tests/service/fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win/wfp_fake.h"

namespace {

using namespace std::chrono_literals;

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

SERVICE_STATUS waitState(SC_HANDLE svc, DWORD want, int seconds = 90) {
  SERVICE_STATUS st{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (QueryServiceStatus(svc, &st) && st.dwCurrentState != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return st;
}

std::string readLog(const std::string& dir) {
  auto t = os::readFile(os::joinPath(dir, "vpn.log"));
  return t ? *t : "";
}

// Waits (generously) until the service's log holds TEXT.
bool waitLog(const std::string& dir, const std::string& text, int seconds = 90) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readLog(dir).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::map<std::wstring, std::wstring> ruleStrings(const std::wstring& key) {
  std::map<std::wstring, std::wstring> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (const wchar_t* name : {L"Name", L"GenericDNSServers"}) {
    wchar_t buf[1024];
    DWORD size = sizeof buf, type = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS) {
      std::wstring v(buf, size / sizeof(wchar_t));
      for (auto& c : v) c = c ? c : L'|';
      out[name] = v;
    }
  }
  RegCloseKey(k);
  return out;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool keyExists(const std::wstring& key) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

TEST(ServiceNetwork, TheWholeSetupUnderTheControlManager) {
  testing_support::TempDir root;
  Handle scm, svc;
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.h) << GetLastError();
  std::wstring name = L"KvarnelNetTest-" + std::to_wstring(GetCurrentProcessId());
  std::string dir = root.file("svc");
  std::string pipe = "\\\\.\\pipe\\" + os::win::narrow(name);
  std::wstring policy = L"SOFTWARE\\" + name + L"\\DnsPolicyConfig";
  std::wstring cmd = L"\"" + selfPath() + L"\" --kv-net-child " + name + L" \"" + os::win::widen(dir) + L"\" " +
                     os::win::widen(pipe) + L" " + policy;
  svc.h = CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                         nullptr);
  ASSERT_TRUE(svc.h) << GetLastError();
  struct Cleanup {
    SC_HANDLE svc;
    std::wstring policyRoot;
    ~Cleanup() {
      SERVICE_STATUS st{};
      ControlService(svc, SERVICE_CONTROL_STOP, &st);
      waitState(svc, SERVICE_STOPPED, 30);
      DeleteService(svc);
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, policyRoot.c_str());
    }
  } cleanup{svc.h, L"SOFTWARE\\" + name};
  // A rule that is not ours must outlive everything the service does.
  HKEY foreign;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (policy + L"\\CorporateRule").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &foreign, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(foreign);

  ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st = waitState(svc.h, SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << readLog(dir);
  // The filters a killed run left behind go at the start, before any app connects.
  EXPECT_TRUE(waitLog(dir, " wfp.sweep stale=1\n")) << readLog(dir);
  EXPECT_TRUE(waitLog(dir, " fake.wfp delete 41\n")) << readLog(dir);

  program::AppLink::Options o;
  o.dataDir = root.file("app");
  ASSERT_FALSE(os::makeDirs(o.dataDir));
  o.dial = [p = pipe] { return os::dialLink(p); };
  program::AppLink app(std::move(o));
  std::string doc =
      R"({"privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=","address":"10.96.0.2/32",)"
      R"("endpoint":"198.51.100.9:51820",)"
      R"("entrances":[{"endpoint":"198.51.100.9:51820","publicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}],)"
      R"("names":["example.com"," Test.ORG. "],"ranges":["203.0.113.77/24","2001:db8::/32"],"until":)" +
      std::to_string(std::time(nullptr) + 3600) + "}";
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(root.file("app"), "session.json"), doc));
  auto hello = app.exchange("hello", "", "", 5s);
  ASSERT_TRUE(hello.ok()) << hello.err.message();
  // The app's arrival arms the block in its tunnel-down form.
  EXPECT_TRUE(waitLog(dir, " nrpt server=127.0.0.1 names=2\n")) << readLog(dir);
  EXPECT_TRUE(waitLog(dir, " up=false\n")) << readLog(dir);

  auto up = app.exchange("up", "", "", 60s);
  ASSERT_TRUE(up.ok()) << up.err.message();
  ASSERT_TRUE(up->ok) << up->error << "\n" << readLog(dir);
  // Address, MTU and the routes of the pool, the steering resolver and the IPv4 range.
  std::string log = readLog(dir);
  for (const char* line : {
           " fake.run netsh|interface|ip|set|address|name=Ormesk|source=static|addr=10.96.0.2|"
           "mask=255.255.255.255|gateway=none\n",
           " fake.run netsh|interface|ipv4|set|subinterface|Ormesk|mtu=1280|store=active\n",
           " fake.run netsh|interface|ipv4|add|route|prefix=172.28.0.0/15|interface=Ormesk|metric=1|store=active\n",
           " fake.run netsh|interface|ipv4|add|route|prefix=10.97.0.53/32|interface=Ormesk|metric=1|store=active\n",
           " fake.run netsh|interface|ipv4|add|route|prefix=203.0.113.0/24|interface=Ormesk|metric=1|store=active\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  // Tunnel up: names to the steering resolver, the extra addresses routed and blocked outside:
  // 2 addresses x 2 + 1 range x 2 + the IPv6 cut + the entrance's QUIC permit + the QUIC block.
  EXPECT_TRUE(waitLog(dir, " nrpt server=10.97.0.53 names=2\n")) << readLog(dir);
  EXPECT_TRUE(waitLog(dir, " wfp.block count=9 ranges=1 addresses=2 up=true\n")) << readLog(dir);
  EXPECT_TRUE(waitLog(dir, " fake.script interface ipv4 add route prefix=198.51.100.7/32 interface=\"Ormesk\" "
                           "metric=1 store=active\n"))
      << readLog(dir);
  auto rule = ruleStrings(policy + L"\\Kvarnel-0");
  EXPECT_EQ(rule[L"GenericDNSServers"], L"10.97.0.53|");
  EXPECT_EQ(rule[L"Name"], L"example.com|.example.com|test.org|.test.org||");
  log = readLog(dir);
  for (const char* line : {
           " fake.wfp add v4 w=14 block remote=cb007100/ffffff00\n",
           " fake.wfp add v4 w=15 permit remote=cb007100/ffffff00 local=0a600000/fffe0000\n",
           " fake.wfp add v4 w=14 block remote=c6336407/ffffffff\n",
           " fake.wfp add v6 w=14 block remote=20000000000000000000000000000000/3\n",
           " fake.wfp add v4 w=15 permit remote=c6336409/ffffffff protocol=17 port=443\n",
           " fake.wfp add v4 w=13 block protocol=17 port=443\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }

  // A second "--service" process started from a console while the service runs: it must leave
  // the live service's rules and filters alone and end.
  {
    std::wstring line = cmd + L" second";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        << GetLastError();
    DWORD waited = WaitForSingleObject(pi.hProcess, 90000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the console process did not end\n" << readLog(dir);
  }
  // Its own filter session would log here; it may log only its failure to listen (Wine shows
  // this process the directory as foreign-owned, so it logs nothing at all).
  log = readLog(dir);
  EXPECT_NE(log.find(" wfp.sweep stale=1\n"), std::string::npos) << "the service's directory was moved\n" << log;
  EXPECT_EQ(countOf(log, " fake.wfp open\n"), 1u) << "the second process opened no filter session\n" << log;
  EXPECT_EQ(countOf(log, " svc.start build="), countOf(log, " svc.listen err=exists\n") + 1) << log;
  rule = ruleStrings(policy + L"\\Kvarnel-0");
  EXPECT_EQ(rule[L"GenericDNSServers"], L"10.97.0.53|") << "the live service's rules stay";
  auto state = app.exchange("state", "", "", 5s);
  ASSERT_TRUE(state.ok()) << state.err.message();
  EXPECT_TRUE(state->up) << "the live service still runs its tunnel";

  auto down = app.exchange("down", "", "", 30s);
  ASSERT_TRUE(down.ok()) << down.err.message();
  EXPECT_TRUE(waitLog(dir, " wfp.block count=5 ranges=1 addresses=2 up=false\n")) << readLog(dir);
  EXPECT_EQ(ruleStrings(policy + L"\\Kvarnel-0")[L"GenericDNSServers"], L"127.0.0.1|");

  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  st = waitState(svc.h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << readLog(dir);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  log = readLog(dir);
  EXPECT_NE(log.find(" block.off\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" fake.wfp close\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" fake.wfp fault "), std::string::npos) << log;
  EXPECT_TRUE(waitLog(dir, " child.end faults=0 outstanding=0\n", 30)) << readLog(dir);
  // Every rule of ours is gone; the foreign one stays.
  EXPECT_FALSE(keyExists(policy + L"\\Kvarnel-0"));
  EXPECT_TRUE(keyExists(policy + L"\\CorporateRule"));
}

}  // namespace

// Child mode: the service as the control manager starts it, with the network setup over the
// stand-ins named above and fake adapter and supervisor parts.
int netChild(int argc, char** argv) {
  if (argc < 6) return 9;
  std::string dir = argv[3];
  service_test::Recorder rec;
  service_test::FakeParts parts(rec);
  testing_support::WfpFake wfp;
  // One filter that a killed run left in our sublayer, one of somebody else's.
  wfp.v4Batches = {{{testing_support::kOurSubLayer, 41}, {GUID{0x1234, 0, 0, {0}}, 42}}};
  wfp.onCall = [](const std::string& line) { client::logf("fake.wfp %s", line); };
  auto filter = os::win::newWfpFilter(wfp.api());
  auto names = os::win::newRegistryNamePolicy(os::win::widen(argv[5]));

  program::net::NetworkDeps d;
  d.dir = dir;
  d.names = names.get();
  d.filter = filter.get();
  d.run = [](std::chrono::milliseconds, const os::Command& c) -> os::CommandOutput {
    std::string line = c.program;
    for (auto& a : c.args) line += "|" + a;
    client::logf("fake.run %s", line);
    if (c.args.size() == 2 && c.args[0] == "-f") {
      auto script = os::readFile(c.args[1]);
      std::string t = script ? *script : "";
      for (size_t at = 0; at < t.size();) {
        size_t end = t.find("\r\n", at);
        if (end == std::string::npos) end = t.size();
        if (end > at) client::logf("fake.script %s", t.substr(at, end - at));
        at = end + 2;
      }
    }
    if (c.args.size() > 3 && c.args[3] == "dnsservers") return {"Statically Configured DNS Servers: 192.0.2.53\r\n", {}};
    return {"Ok.\r\n", {}};
  };
  d.http = [](const os::HttpRequest& r) -> base::Result<os::HttpResponse> {
    client::logf("fake.http %s", r.url);
    // The API base is the built-in site's, whatever the profile says.
    const std::string tail = "/api/addresses";
    if (r.url.size() < tail.size() || r.url.compare(r.url.size() - tail.size(), tail.size(), tail) != 0) {
      return os::HttpResponse{404, "", false};
    }
    return os::HttpResponse{200, "203.0.113.5\n198.51.100.7\n192.168.1.1\n198.51.100.9\n", false};
  };
  d.interfaces = os::listInterfaces;
  program::net::SystemNetwork net(d);

  program::ServicePlatform p;
  p.dir = dir;
  p.serviceName = argv[2];
  p.linkName = argv[4];
  p.platform = "windows";
  p.netKind = [] { return std::string("wired"); };
  p.net = &net;
  p.parts = parts.parts();
  p.background = [&](program::Lifecycle&) { net.startKeepers(); };
  p.stopBackground = [&] { net.stopKeepers(); };
  program::runService(p);
  client::logf(argc > 6 ? "child.second faults=%d outstanding=%d" : "child.end faults=%d outstanding=%d",
               static_cast<int64_t>(wfp.faults.size()),
               static_cast<int64_t>(wfp.outstanding));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--kv-net-child") == 0) return netChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
