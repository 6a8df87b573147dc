// The product's own Windows units against the lab's stand-ins, under Wine in a namespace of the
// test's own (lab/win/test.sh sets it up and checks the Linux side). Each step prints one line;
// where the Linux side has to act, the driver waits for C:\kvtest\go-NAME.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/ipaddr.h"
#include "os/file.h"
#include "os/runner.h"
#include "os/traffic_filter.h"
#include "os/win/wfp.h"
#include "os/win/wintun.h"
#include "program/install/install.h"
#include "program/network/addresses.h"
#include "program/network/dialect.h"
#include "program/network/network.h"

namespace {

int failures = 0;

void say(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void check(bool ok, const std::string& what) {
  say(std::string(ok ? "ok " : "FAIL ") + what);
  if (!ok) ++failures;
}

// The test script creates C:\kvtest\go-NAME when the Linux side has done its part.
bool waitGo(const std::string& name) {
  std::string path = "C:\\kvtest\\go-" + name;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < end) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(100);
  }
  say("FAIL waited 180 s for " + path);
  ++failures;
  return false;
}

uint16_t sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}

// An IPv4 UDP datagram (UDP checksum 0: none, as IPv4 allows).
std::vector<uint8_t> udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload) {
  size_t len = 28 + payload.size();
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = uint8_t(len >> 8);
  p[3] = uint8_t(len);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  uint16_t c = sum16(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((len - 20) >> 8);
  p[25] = uint8_t(len - 20);
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

uint32_t v4(const char* s) { return *base::parseIPv4(s); }

os::CommandOutput runArgs(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  os::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  return os::outputWithin(limit, c);
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The adapter, the product's netsh commands on it, and packets both ways through the ring.
int tunnel() {
  using namespace program::net;
  auto dev = os::win::openWintun({});
  if (!dev) {
    check(false, "open the adapter: " + dev.err.message());
    return 1;
  }
  check(true, "the adapter Ormesk is open");

  // The product looks the adapter up by its LUID: it must name the same interface.
  auto api = os::win::loadWintun();
  if (api) {
    void* opened = (*api)->openAdapter(L"Ormesk");
    NET_LUID luid{};
    if (opened) (*api)->getAdapterLuid(opened, &luid);
    wchar_t alias[256] = {};
    bool named = luid.Value != 0 && ConvertInterfaceLuidToAlias(&luid, alias, 256) == NO_ERROR;
    check(named && std::wstring(alias) == L"Ormesk", "the adapter's LUID names the interface Ormesk");
    if (opened) (*api)->closeAdapter(opened);
  }

  const RouteDialect& d = netshDialect();
  std::vector<V4Prefix> routes = {*parseV4Prefix("172.28.0.0/15"), *parseV4Prefix("10.97.0.53/32"),
                                  *parseV4Prefix("198.51.100.0/24")};
  for (auto& cmd : d.configureCommands("Ormesk", v4("10.96.1.2"), routes)) {
    auto r = runArgs(cmd);
    check(!r.err, joined(cmd) + (r.err ? ": " + r.err.message() + " " + r.output : ""));
  }
  // Host routes the way syncRoutes writes them: a script, run with netsh -f and a Windows path.
  auto script = [&](const std::vector<std::string>& lines) {
    std::string text;
    for (auto& l : lines) text += l + std::string(d.lineEnd());
    text += d.lineEnd();
    std::string path = "C:\\kvtest\\" + d.scriptName();
    base::ignore(os::writeFileWhole(path, text), "checked by the run");
    return runArgs(d.scriptCommand(path), std::chrono::seconds(90));
  };
  auto added = script({d.addLine(v4("203.0.113.5"), "Ormesk"), d.addLine(v4("203.0.113.6"), "Ormesk")});
  check(!added.err, "netsh -f adds two host routes" + (added.err ? ": " + added.output : ""));
  auto deleted = script({d.deleteLine(v4("203.0.113.6"), "Ormesk")});
  check(!deleted.err, "netsh -f deletes one" + (deleted.err ? ": " + deleted.output : ""));
  // The interface metric is netsh's too.
  auto metric = runArgs({"netsh", "interface", "ipv4", "set", "interface", "Ormesk", "metric=5"});
  check(!metric.err, "netsh sets the interface metric" + (metric.err ? ": " + metric.output : ""));

  auto dns = runArgs(d.dnsQuery());
  auto servers = parseDnsServers(dns.output);
  say("dns " + joined(servers));
  check(!dns.err && !servers.empty(), "the DNS server listing reads back through parseDnsServers");

  struct Bad {
    std::vector<std::string> cmd;
    const char* what;
  };
  for (auto& b : std::vector<Bad>{
           {{"netsh", "interface", "ipv4", "set", "frobnicate", "Ormesk"}, "an unknown command"},
           {{"netsh", "interface", "ipv4", "add", "route", "prefix=10.1.0.0/16", "interface=Ormesk", "colour=red"},
            "an unknown argument"},
           {{"netsh", "interface", "ipv4", "add", "route", "prefix=10.1.0.9/16", "interface=Ormesk"}, "a prefix with host bits"},
           {{"netsh", "interface", "ipv4", "add", "route", "prefix=172.28.0.0/15", "interface=Ormesk", "metric=1"},
            "a route that exists"}}) {
    auto r = runArgs(b.cmd);
    check(r.err && r.err.message() == "exit status 1", std::string(b.what) + " fails: " + r.err.message());
  }
  say("configured");
  if (!waitGo("configured")) return 1;

  // A datagram a Linux program sends into the pool comes out of the ring.
  std::vector<uint8_t> buf(65536);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(buf)};
  std::vector<size_t> sizes(1);
  bool got = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !got; ++i) Sleep(100);
    if (!got) base::ignore(dev.value->close(), "the wait is over");
  });
  while (!got) {
    auto n = dev.value->read(bufs, sizes, 0);
    if (!n) break;
    for (int i = 0; i < *n; ++i) {
      const uint8_t* p = buf.data();
      std::string payload(reinterpret_cast<const char*>(p) + 28, sizes[0] >= 28 ? sizes[0] - 28 : 0);
      if (sizes[0] > 28 && p[9] == 17 && p[16] == 172 && p[17] == 28 && p[19] == 9 && payload == "from-linux") got = true;
    }
  }
  watchdog.join();
  check(got, "a datagram from a Linux program to 172.28.0.9 came out of the ring");
  if (!got) return 1;
  // And one written into the ring reaches a Linux socket on the adapter's address.
  auto pkt = udp(v4("172.28.0.9"), 5555, v4("10.96.1.2"), 7000, "from-ring");
  std::vector<std::span<uint8_t>> out{std::span<uint8_t>(pkt)};
  auto w = dev.value->write(out, 0);
  check(w && *w == 1, "a datagram written into the ring");
  say("sent");
  if (!waitGo("received")) return 1;
  check(!dev.value->close(), "the adapter closes");
  say("closed");
  return 0;
}

// The connectivity query and the shortcut script through the product's own calls.
int shell() {
  std::string kind = program::net::netKind();
  say("kind " + kind);
  check(kind == "cellular", "the connectivity query answers the lab's network kind");
  std::string script = program::shortcutScript("C:\\kvtest\\Кварнел.lnk", "C:\\kvtest\\desk\\Кварнел.lnk",
                                               "C:\\Program Files\\Кварнел\\Кварнел.exe", "C:\\Program Files\\Кварнел");
  CreateDirectoryW(L"C:\\kvtest\\desk", nullptr);
  auto r = runArgs({"powershell", "-NoProfile", "-Command", script});
  check(!r.err, "the shortcut script runs" + (r.err ? ": " + r.output : ""));
  auto lnk = os::readFile("C:\\kvtest\\desk\\Кварнел.lnk");
  check(lnk && lnk->find("TargetPath=C:\\Program Files\\Кварнел\\Кварнел.exe") != std::string::npos,
        "the link names its target");
  // The installer's firewall calls: recorded by the lab, matched as netsh matches rules.
  auto fw = program::firewallCommands("C:\\Program Files\\Кварнел\\Кварнел.exe");
  auto first = runArgs(fw[0]);
  check(first.err && first.err.message() == "exit status 1", "deleting a rule that is not there fails");
  for (size_t i = 1; i < fw.size(); ++i) {
    auto f = runArgs(fw[i]);
    check(i == 1 ? bool(f.err) : !f.err, joined(fw[i]) + ": " + (f.err ? f.err.message() : "ok"));
  }
  auto again = runArgs(fw[0]);
  check(!again.err, "the added rule is deleted by its name" + (again.err ? ": " + again.output : ""));
  auto other = runArgs({"powershell", "-NoProfile", "-Command", "Get-Process"});
  check(other.err && other.err.message() == "exit status 1", "another script fails: " + other.err.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (what == "tunnel") rc = tunnel();
  else if (what == "shell") rc = shell();
  else say("usage: driver tunnel|shell|filter");
  if (failures) rc = 1;
  say(rc == 0 ? "driver: passed" : "driver: failed");
  return rc;
}
