// The product's own Windows units against the lab's stand-ins, under Wine in a namespace of the
// test's own (lab/win/test.sh sets it up and checks the Linux side). Each step prints one line;
// where the Linux side has to act, the driver waits for C:\kvtest\go-NAME.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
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
#include "program/network/plan.h"

namespace {

// Runs one mode per process, picked by the first argument, and counts failed checks here for the
// exit code. Modes that need the Linux side print a marker line and then block in waitGo until a
// file appears, so the printed lines are part of the handshake. Some modes build on what an
// earlier process left: sweep expects the five filters that filter leaves behind, and txn and
// remove expect the sublayer to exist already. The filter and die modes end through
// TerminateProcess and so never come back to main.
int failures = 0;

// The flush lets a reader at the other end of a pipe see a marker before the driver blocks in
// waitGo. It also keeps lines from being lost, since TerminateProcess does not write out stdio
// buffers.
void say(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
// Records the result and carries on. A caller has to return by itself where the later steps make
// no sense without this one.
void check(bool ok, const std::string& what) {
  say(std::string(ok ? "ok " : "FAIL ") + what);
  if (!ok) ++failures;
}

// The test script creates C:\kvtest\go-NAME when the Linux side has done its part.
bool waitGo(const std::string& name) {
  // The file is only looked for, not deleted, so one left from an earlier run lets the wait
  // through at once. The name "configured" is used by both tunnel and pump. A timeout is counted
  // as a failure here, so callers just return.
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

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half and the result is inverted. A sum of 0x1FFFE, for example, folds to 0xFFFF and gives 0. An
// odd last byte counts as the high half of a word.
uint16_t sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}

// An IPv4 UDP datagram (UDP checksum 0: none, as IPv4 allows).
std::vector<uint8_t> udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload) {
  // 28 is the 20-byte IPv4 header without options plus 8 bytes of UDP header. The total must fit
  // in 16 bits: pump's payload of 1172 bytes gives 1200, written as 0x04 and 0xB0.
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
  // Taken once the addresses are in and while bytes 10 and 11 are still zero, because the header
  // checksum is defined over a header whose own checksum field is zero.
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

// The text must be a valid address, as the parsed value is taken without a test; it is meant for
// literals.
uint32_t v4(const char* s) { return *base::parseIPv4(s); }

// argv must not be empty: its first element is the program and the rest are the arguments. The
// limit keeps a hanging child from holding up the driver.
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
    // The LUID stays zero if the adapter could not be opened, so the check fails instead of
    // looking up a meaningless value. This second handle is closed again below, while dev keeps
    // its own.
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
    // The exact message is compared, so a timeout or a program that did not start does not pass
    // for a refusal by netsh.
    check(r.err && r.err.message() == "exit status 1", std::string(b.what) + " fails: " + r.err.message());
  }
  say("configured");
  if (!waitGo("configured")) return 1;

  // A datagram a Linux program sends into the pool comes out of the ring.
  std::vector<uint8_t> buf(65536);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(buf)};
  std::vector<size_t> sizes(1);
  bool got = false;
  // The read can wait for as long as nothing arrives, so a second thread closes the device after
  // 900 rounds of 100 ms, about 90 seconds. The read then fails and the loop below ends.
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
      // Other traffic may come out of the ring as well, so protocol 17, the destination bytes and
      // the payload all have to match before the wait ends. A packet shorter than 28 bytes gives
      // an empty payload and cannot match.
      if (sizes[0] > 28 && p[9] == 17 && p[16] == 172 && p[17] == 28 && p[19] == 9 && payload == "from-linux") got = true;
    }
  }
  watchdog.join();
  check(got, "a datagram from a Linux program to 172.28.0.9 came out of the ring");
  // Without the datagram the watchdog has closed the device, so there is nothing left to write to.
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
  // The directory has to be there before the script saves the link into it. The result is not
  // looked at because the directory may be left from an earlier run.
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
  // With no rule present yet, the command at index 1 is expected to fail just as index 0 did, and
  // each later one to succeed. A change in the number or order of firewallCommands has to be
  // followed here.
  for (size_t i = 1; i < fw.size(); ++i) {
    auto f = runArgs(fw[i]);
    check(i == 1 ? bool(f.err) : !f.err, joined(fw[i]) + ": " + (f.err ? f.err.message() : "ok"));
  }
  // The removal looks the rule up by its name first, as netsh shows rules.
  std::vector<std::string> show = {"netsh", "advfirewall", "firewall", "show", "rule", "name=Кварнел"};
  auto shown = runArgs(show);
  check(!shown.err && shown.output.find("Rule Name:") != std::string::npos && shown.output.find("Allow") != std::string::npos,
        "show rule finds the added rule" + (shown.err ? ": " + shown.err.message() + " " + shown.output : ""));
  // The same command that failed at the start now succeeds, which shows that the rule is added and
  // deleted under one name.
  auto again = runArgs(fw[0]);
  check(!again.err, "the added rule is deleted by its name" + (again.err ? ": " + again.output : ""));
  auto gone = runArgs(show);
  check(gone.err && gone.err.message() == "exit status 1" &&
            gone.output.find("No rules match the specified criteria.") != std::string::npos,
        "show rule fails once it is gone: " + gone.err.message() + " " + gone.output);
  auto other = runArgs({"powershell", "-NoProfile", "-Command", "Get-Process"});
  check(other.err && other.err.message() == "exit status 1", "another script fails: " + other.err.message());
  return 0;
}

// The product's WFP filter through fwpuclnt.dll: the block's records become the nft table.
int filter() {
  using namespace program::net;
  auto f = os::newSystemTrafficFilter();
  auto opened = f->open();
  // The count of stale filters must be 0, so this mode has to start with none left over from an
  // earlier run.
  check(opened && *opened == 0, "the filter engine opens, nothing stale" + (opened ? "" : ": " + opened.err.message()));
  std::vector<V4Prefix> ranges = {*parseV4Prefix("198.51.100.0/24")};
  auto up = f->replace(blockPlan(true, {v4("203.0.113.5")}, ranges, {v4("192.0.2.80")}));
  check(!up.err && up.held == 7, "the tunnel-up block: " + std::to_string(up.held) + " filters " + up.err.message());
  say("filters-up");
  if (!waitGo("filters-up")) return 1;
  // A replace swaps the whole set instead of adding to it: 7 filters with the tunnel up become 5
  // with it down, not 12. These 5 are the ones sweep has to find later.
  auto down = f->replace(blockPlan(false, {v4("203.0.113.5")}, ranges, {v4("192.0.2.80")}));
  check(!down.err && down.held == 5, "the tunnel-down block: " + std::to_string(down.held) + " filters " + down.err.message());
  say("filters-down");
  if (!waitGo("filters-down")) return 1;
  // Ends as a killed service would, without closing: the filters stay for the next run to sweep.
  say(failures ? "driver: failed" : "driver: passed");
  // The end of main is not reached from here, so the verdict has been printed above and the exit
  // code is given directly, 1 if any check failed.
  TerminateProcess(GetCurrentProcess(), failures ? 1 : 0);
  return 0;
}

// Has to run after filter, in a process of its own. The value from open is the number of leftover
// filters it swept, and 5 is the size of the tunnel-down set, the last one put in place.
int sweep() {
  auto f = os::newSystemTrafficFilter();
  auto opened = f->open();
  check(opened && *opened == 5, "a new engine session sweeps the 5 stale filters: " +
                                    (opened ? std::to_string(*opened) : opened.err.message()));
  f->close();
  return 0;
}

// Transactions and refusals, on the entry points themselves.
int txn() {
  HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto api = os::win::loadWfpApi();
  using TxnFn = DWORD(WINAPI*)(HANDLE);
  using BeginFn = DWORD(WINAPI*)(HANDLE, UINT32);
  auto begin = reinterpret_cast<BeginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FwpmTransactionBegin0")));
  auto commit = reinterpret_cast<TxnFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FwpmTransactionCommit0")));
  auto abort = reinterpret_cast<TxnFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FwpmTransactionAbort0")));
  // GetProcAddress gives null for a name the DLL lacks, so all the pointers are tested before the
  // first call through one of them.
  if (!api || !begin || !commit || !abort) {
    check(false, "fwpuclnt.dll has every entry point");
    return 1;
  }
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"lab test");
  HANDLE h = nullptr;
  check(api->engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h) == 0, "engine open");
  FWPM_SUBLAYER0 sub{};
  sub.subLayerKey = os::win::kSubLayerKey;
  sub.displayData.name = const_cast<wchar_t*>(L"Кварнел");
  sub.weight = 0xFFFF;
  // The error is the expected result: an earlier process has to have added this sublayer. The
  // filters below are placed in it, so it must exist in any case.
  check(api->subLayerAdd(h, &sub, nullptr) == os::win::kAlreadyExists, "the sublayer exists already: FWP_E_ALREADY_EXISTS");

  FWP_V4_ADDR_AND_MASK range{v4("198.51.100.0"), 0xFFFFFF00};
  FWPM_FILTER_CONDITION0 cond{};
  cond.fieldKey = os::win::kConditionRemoteAddress;
  cond.matchType = FWP_MATCH_EQUAL;
  cond.conditionValue.type = FWP_V4_ADDR_MASK;
  cond.conditionValue.v4AddrMask = &range;
  // Each record points at the one shared cond, which in turn points at range, so both must stay
  // alive and unchanged while records are in use. That is why the odd match type below gets its
  // own copy of the condition.
  auto record = [&](UINT8 weight) {
    FWPM_FILTER0 r{};
    r.displayData.name = const_cast<wchar_t*>(L"Кварнел");
    r.layerKey = os::win::kLayerOutboundV4;
    r.subLayerKey = os::win::kSubLayerKey;
    r.weight.type = FWP_UINT8;
    r.weight.uint8 = weight;
    r.numFilterConditions = 1;
    r.filterCondition = &cond;
    r.action.type = FWP_ACTION_BLOCK;
    return r;
  };
  UINT64 a = 0, b = 0;
  check(begin(h, 0) == 0, "transaction begin");
  // Transactions do not nest. The refused begin must leave the first one open, since the two adds
  // and the commit that follow belong to it.
  check(begin(h, 0) == 0x8032000E, "a second begin: FWP_E_TXN_IN_PROGRESS");
  FWPM_FILTER0 r14 = record(14), r13 = record(13);
  check(api->filterAdd(h, &r14, nullptr, &a) == 0 && api->filterAdd(h, &r13, nullptr, &b) == 0, "two adds in it");
  // The driver pauses while both adds are still uncommitted and again after the commit, so the
  // Linux side can look at its rules at both points.
  say("txn-open");
  if (!waitGo("txn-open")) return 1;
  check(commit(h) == 0, "commit");
  say("txn-committed");
  if (!waitGo("txn-committed")) return 1;
  // The abort must undo both halves of this transaction. Filter a has to be back and the one with
  // weight 12 gone, or the enumeration below would not find exactly a and b.
  check(begin(h, 0) == 0, "another transaction");
  check(api->filterDeleteById(h, a) == 0, "a delete in it");
  FWPM_FILTER0 r12 = record(12);
  UINT64 c = 0;
  check(api->filterAdd(h, &r12, nullptr, &c) == 0, "an add in it");
  check(abort(h) == 0, "abort");
  check(commit(h) == 0x8032000D, "commit without a transaction: FWP_E_NO_TXN_IN_PROGRESS");
  // Records the lab cannot carry out, or that WFP itself refuses, are refused, not dropped.
  FWPM_FILTER0 heavy = record(20);
  UINT64 id = 0;
  check(api->filterAdd(h, &heavy, nullptr, &id) == 0x80320025, "weight 20: FWP_E_INVALID_WEIGHT");
  FWPM_FILTER_CONDITION0 greater = cond;
  greater.matchType = FWP_MATCH_GREATER;
  FWPM_FILTER0 odd = record(10);
  odd.filterCondition = &greater;
  check(api->filterAdd(h, &odd, nullptr, &id) == 0x80320035, "a match type the lab cannot translate: refused");
  FWPM_FILTER0 unnamed = record(10);
  unnamed.displayData.name = nullptr;
  check(api->filterAdd(h, &unnamed, nullptr, &id) == 0x80320023, "no name: FWP_E_NULL_DISPLAY_NAME");
  check(api->filterDeleteById(h, 999999) == 0x80320003, "deleting an unknown id: FWP_E_FILTER_NOT_FOUND");
  // The enumeration gives the records back as they were added.
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = os::win::kLayerOutboundV4;
  // This mask matches filters whatever their action. The 512 passed to filterEnum below is the
  // most it may return in one call, far above the two expected.
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  FWPM_FILTER0** got = nullptr;
  UINT32 n = 0;
  bool listed = api->filterCreateEnumHandle(h, &t, &e) == 0 && api->filterEnum(h, e, 512, &got, &n) == 0 && n == 2;
  // The test of listed comes first, so got[0] is not touched when the enumeration failed or
  // returned another count. The first entry has to be a, the filter with weight 14.
  bool same = listed && got[0]->filterId == a && got[0]->weight.type == FWP_UINT8 && got[0]->weight.uint8 == 14 &&
              got[0]->numFilterConditions == 1 && got[0]->filterCondition[0].conditionValue.type == FWP_V4_ADDR_MASK &&
              got[0]->filterCondition[0].conditionValue.v4AddrMask->addr == range.addr &&
              got[0]->filterCondition[0].conditionValue.v4AddrMask->mask == range.mask &&
              IsEqualGUID(got[0]->subLayerKey, os::win::kSubLayerKey) && got[0]->displayData.name &&
              std::wstring(got[0]->displayData.name) == L"Кварнел";
  check(same, "the enumeration gives back the two committed filters as added (" + std::to_string(n) + ")");
  // The call takes the address of the pointer so that it can clear it. The records live in that
  // memory, so they have to be compared before this point.
  if (got) api->freeMemory(reinterpret_cast<void**>(&got));
  check(got == nullptr, "FwpmFreeMemory0 clears the pointer");
  if (e) api->filterDestroyEnumHandle(h, e);
  // This empties the sublayer again, which remove counts on: it expects to find just the one
  // filter it adds itself.
  check(api->filterDeleteById(h, a) == 0 && api->filterDeleteById(h, b) == 0, "both deleted");
  check(api->engineClose(h) == 0, "engine close");
  return 0;
}

// The removal of the program's filter objects (os::win::removeWfpObjects) and the engine's rules
// for deleting a sublayer. The sublayer was added by the earlier drivers' processes.
int remove() {
  auto api = os::win::loadWfpApi();
  if (!api || !api->subLayerDeleteByKey) {
    check(false, "fwpuclnt.dll has FwpmSubLayerDeleteByKey0");
    return 1;
  }
  HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using BeginFn = DWORD(WINAPI*)(HANDLE, UINT32);
  using TxnFn = DWORD(WINAPI*)(HANDLE);
  auto begin = reinterpret_cast<BeginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FwpmTransactionBegin0")));
  auto abort = reinterpret_cast<TxnFn>(reinterpret_cast<void*>(GetProcAddress(dll, "FwpmTransactionAbort0")));
  // FWPM_TXN_READ_ONLY and FWPM_SESSION_FLAG_DYNAMIC (both 1): mingw's fwpmu.h has neither.
  constexpr UINT32 kReadOnly = 0x1, kDynamic = 0x1;
  // Gives back null when the engine does not open, so a caller has to test the handle before using
  // it.
  auto open = [&](UINT32 flags) {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(L"lab test");
    session.flags = flags;
    HANDLE h = nullptr;
    return api->engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h) == 0 ? h : nullptr;
  };
  // Flags of 0 make a session whose objects outlive it, so the filter added below is still there
  // for removeWfpObjects after engineClose. Objects of a dynamic session would go when it closes.
  HANDLE h = open(0);
  check(h != nullptr, "engine open");
  FWP_V4_ADDR_AND_MASK range{v4("198.51.100.0"), 0xFFFFFF00};
  FWPM_FILTER_CONDITION0 cond{};
  cond.fieldKey = os::win::kConditionRemoteAddress;
  cond.matchType = FWP_MATCH_EQUAL;
  cond.conditionValue.type = FWP_V4_ADDR_MASK;
  cond.conditionValue.v4AddrMask = &range;
  FWPM_FILTER0 f{};
  f.displayData.name = const_cast<wchar_t*>(L"Кварнел");
  f.layerKey = os::win::kLayerOutboundV4;
  f.subLayerKey = os::win::kSubLayerKey;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = 14;
  f.numFilterConditions = 1;
  f.filterCondition = &cond;
  f.action.type = FWP_ACTION_BLOCK;
  UINT64 id = 0;
  check(api->filterAdd(h, &f, nullptr, &id) == 0, "a filter goes into the sublayer an earlier process added");
  // None of the three refusals from here on may remove anything, as the sublayer and its one
  // filter are what the removal is measured on afterwards.
  check(api->subLayerDeleteByKey(h, &os::win::kSubLayerKey) == 0x8032000A, "a sublayer with a filter in it: FWP_E_IN_USE");
  check(begin(h, kReadOnly) == 0 && api->subLayerDeleteByKey(h, &os::win::kSubLayerKey) == 0x80320011 &&
            abort(h) == 0,
        "a delete in a read-only transaction: FWP_E_INCOMPATIBLE_TXN");
  HANDLE dyn = open(kDynamic);
  check(dyn && api->subLayerDeleteByKey(dyn, &os::win::kSubLayerKey) == 0x8032000B,
        "a dynamic session deleting a sublayer it did not add: FWP_E_DYNAMIC_SESSION_IN_PROGRESS");
  if (dyn) api->engineClose(dyn);
  check(api->engineClose(h) == 0, "engine close");
  say("remove-ready");
  if (!waitGo("remove-ready")) return 1;

  auto r = os::win::removeWfpObjects(*api);
  check(r && !r->engineDown && r->filters == 1 && r->subLayer,
        "the removal deletes the filter, then the sublayer" +
            (r ? ": " + std::to_string(r->filters) + " " + (r->subLayer ? "sublayer" : "no sublayer") : ": " + r.err.message()));
  // Both calls have to succeed and differ only in what they report: 1 filter and the sublayer the
  // first time, 0 filters and no sublayer now.
  auto again = os::win::removeWfpObjects(*api);
  check(again && again->filters == 0 && !again->subLayer,
        "a second removal finds nothing (FWP_E_SUBLAYER_NOT_FOUND is not a failure)" + (again ? "" : ": " + again.err.message()));
  h = open(0);
  check(h && api->subLayerDeleteByKey(h, &os::win::kSubLayerKey) == os::win::kSubLayerNotFound,
        "deleting it again: FWP_E_SUBLAYER_NOT_FOUND");
  if (h) api->engineClose(h);
  return 0;
}

// How long loading fwpuclnt.dll took, in whole seconds (the lab's held first start).
int hold() {
  // The DLL must not be loaded in this process yet, since a repeated load returns at once and
  // would measure nothing. The cast cuts off fractions, so 4.9 seconds are reported as 4.
  auto t0 = std::chrono::steady_clock::now();
  HMODULE m = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  check(m != nullptr, "fwpuclnt.dll loads");
  say("held " + std::to_string(s));
  return 0;
}

// The ring's packet rate both ways, a figure for lab/win/bench.sh (not a check).
int pump(int seconds) {
  using namespace program::net;
  auto dev = os::win::openWintun({});
  if (!dev) {
    check(false, "open the adapter: " + dev.err.message());
    return 1;
  }
  for (auto& cmd : netshDialect().configureCommands("Ormesk", v4("10.96.1.2"), {*parseV4Prefix("172.28.0.0/15")})) {
    auto r = runArgs(cmd);
    check(!r.err, joined(cmd));
  }
  say("configured");
  if (!waitGo("configured")) return 1;
  const int batch = dev.value->batchSize();
  // The spans in bufs point into these vectors, so mem must not be resized once they are taken.
  // Each buffer holds 2048 bytes, one packet per buffer.
  std::vector<std::vector<uint8_t>> mem(batch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& m : mem) bufs.emplace_back(m);
  std::vector<size_t> sizes(batch);
  // From the Linux sender into the ring: counted from the first packet on.
  uint64_t n = 0, bytes = 0;
  auto first = std::chrono::steady_clock::time_point{};
  std::atomic<bool> over{false};
  std::thread stop([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
    while (!over && std::chrono::steady_clock::now() < end) Sleep(50);
  });
  for (;;) {
    auto r = dev.value->read(bufs, sizes, 0);
    if (!r) break;
    auto now = std::chrono::steady_clock::now();
    // The clock starts when the first read delivers packets, so the time the sender needs to get
    // going does not lower the rate.
    if (n == 0) first = now;
    for (int i = 0; i < *r; ++i) bytes += sizes[i];
    n += uint64_t(*r);
    if (now - first >= std::chrono::seconds(seconds)) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  over = true;
  stop.join();
  // Bytes are whole IP packets as they came out of the ring. For example, 625,000,000 bytes in 5
  // seconds make 1000 Mbit/s.
  say("rx packets " + std::to_string(n) + " in " + std::to_string(secs) + " s: " + std::to_string(int(n / secs)) +
      " packets/s, " + std::to_string(int(bytes * 8 / secs / 1e6)) + " Mbit/s");
  say("rx-done");
  if (!waitGo("rx-done")) return 1;
  // From the ring to a Linux socket, as fast as the ring takes them.
  auto pkt = udp(v4("172.28.0.9"), 5555, v4("10.96.1.2"), 7000, std::string(1172, 'x'));
  // All 64 spans refer to the same 1200-byte packet, so one write offers 64 copies of it without
  // building any others.
  std::vector<std::span<uint8_t>> out(64, std::span<uint8_t>(pkt));
  uint64_t sent = 0, offered = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    auto w = dev.value->write(out, 0);
    if (!w) break;
    // Here sent adds up what write reports as taken and offered counts 64 for each call, so the
    // gap between them is what was not taken.
    sent += uint64_t(*w);
    offered += out.size();
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  say("tx packets " + std::to_string(sent) + " of " + std::to_string(offered) + " in " + std::to_string(secs) + " s: " +
      std::to_string(int(sent / secs)) + " packets/s into the ring");
  say("tx-done");
  if (!waitGo("tx-done")) return 1;
  base::ignore(dev.value->close(), "the end");
  return 0;
}

// The ring's own rules, on the entry points: capacity, empty, full, and the end of the adapter.
int ring() {
  auto api = os::win::loadWintun();
  if (!api) {
    check(false, "wintun.dll loads: " + api.err.message());
    return 1;
  }
  const os::win::WintunApi& w = **api;
  void* a = w.createAdapter(L"Ormesk", L"Kvarnel", nullptr);
  check(a != nullptr, "create the adapter");
  if (!a) return 1;
  // 0x1000 is 4096 bytes, while the smallest ring allowed is 0x20000, which is 131072 bytes or 128
  // KiB.
  void* bad = w.startSession(a, 0x1000);
  // GetLastError is read directly after the failing call, before check prints anything, because
  // later calls may overwrite the value. The other checks in this mode keep to the same order.
  check(!bad && GetLastError() == ERROR_INVALID_PARAMETER, "a ring below 128 KiB is refused");
  void* s = w.startSession(a, 0x20000);
  check(s != nullptr, "a 128 KiB session");
  if (!s) return 1;
  DWORD size = 0;
  check(!w.receivePacket(s, &size) && GetLastError() == ERROR_NO_MORE_ITEMS, "an empty ring: ERROR_NO_MORE_ITEMS");
  // 1000-byte packets take 1004 bytes each: 130 fit in 131072.
  std::vector<BYTE*> held;
  // The packets are held unsent so that no space is freed while counting. 130 of them take 130520
  // bytes, and the 552 left are too few for another 1004. The cap of 1000 ends the loop if the
  // ring never reports itself full.
  while (BYTE* p = w.allocateSendPacket(s, 1000)) {
    std::memset(p, 0, 1000);
    held.push_back(p);
    if (held.size() > 1000) break;
  }
  DWORD full = GetLastError();
  check(held.size() == 130 && full == ERROR_BUFFER_OVERFLOW,
        "a full ring: ERROR_BUFFER_OVERFLOW after " + std::to_string(held.size()) + " packets");
  for (BYTE* p : held) w.sendPacket(s, p);
  BYTE* again = nullptr;
  // Space is given back only as the packets are consumed, so the allocation is retried for up to
  // 300 times 100 ms, about 30 seconds. A packet obtained this way is sent too, as an allocated
  // one keeps its space until then.
  for (int i = 0; i < 300 && !(again = w.allocateSendPacket(s, 1000)); ++i) Sleep(100);
  check(again != nullptr, "the space comes back once the packets are sent");
  if (again) w.sendPacket(s, again);
  say("ring-ready");
  if (!waitGo("deleted")) return 1;
  // The interface was deleted under the adapter: the ring reports its end.
  HANDLE ev = w.getReadWaitEvent(s);
  DWORD e = 0;
  // The end may show up some time after the interface is deleted, so up to 600 waits of at most
  // 100 ms are made, about 60 seconds. Any other error, such as an empty ring, just means another
  // round.
  for (int i = 0; i < 600; ++i) {
    if (!w.receivePacket(s, &size)) e = GetLastError();
    if (e == ERROR_HANDLE_EOF) break;
    WaitForSingleObject(ev, 100);
  }
  check(e == ERROR_HANDLE_EOF, "after the adapter went: ERROR_HANDLE_EOF (" + std::to_string(e) + ")");
  check(!w.allocateSendPacket(s, 100) && GetLastError() == ERROR_HANDLE_EOF, "and no more sending");
  // The session runs on the adapter, so it is ended first and the adapter closed after it.
  w.endSession(s);
  w.closeAdapter(a);
  return 0;
}

// Opens the adapter and dies as a killed service does.
int die() {
  auto dev = os::win::openWintun({});
  check(bool(dev), "open the adapter");
  say("open");
  if (!waitGo("die")) return 1;
  // No destructors run on this path, so dev is not closed by the program's own code. The exit code
  // 9 sets this end apart from the 0, 1 and 2 that main returns.
  TerminateProcess(GetCurrentProcess(), 9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  // Stays 2 when the argument is missing or names no mode, which also prints "driver: failed".
  int rc = 2;
  if (what == "tunnel") rc = tunnel();
  else if (what == "shell") rc = shell();
  else if (what == "filter") rc = filter();
  else if (what == "sweep") rc = sweep();
  else if (what == "txn") rc = txn();
  else if (what == "hold") rc = hold();
  else if (what == "remove") rc = remove();
  else if (what == "ring") rc = ring();
  else if (what == "die") rc = die();
  else if (what == "pump") rc = pump(argc > 2 ? std::atoi(argv[2]) : 5);
  else say("usage: driver tunnel|shell|filter|sweep|txn|remove|hold|ring|die|pump");
  // Modes return 0 at their end even when single checks failed on the way, so the counter has the
  // last word.
  if (failures) rc = 1;
  say(rc == 0 ? "driver: passed" : "driver: failed");
  return rc;
}
