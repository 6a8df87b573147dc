#include "program/network/network.h"

#include <algorithm>
#include <atomic>

#include "base/ipaddr.h"
#include "client/account/profile.h"
#include "client/log.h"
#include "os/file.h"
#include "program/network/plan.h"

namespace program::net {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandLimit = 8s;
constexpr auto kScriptLimit = 90s;
constexpr int kFetchLimitMs = 12000;
constexpr size_t kFetchBody = 1u << 20;
constexpr uint32_t kPool = 0xAC1C0000;  // 172.28.0.0/15
constexpr uint32_t kSteering = 0x0A610035;  // 10.97.0.53

// One line of a command's output for the log: at most 200 bytes, no line breaks.
std::string logSafe(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::atomic<bool> addFailureLogged{false};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (auto& p : parts) {
    if (!out.empty() || &p != &parts.front()) out += ',';
    out += p;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<uint32_t>& addrs) {
  std::vector<std::string> out;
  for (uint32_t a : addrs) out.push_back(base::ipv4Text(a));
  return out;
}

}  // namespace

SystemNetwork::SystemNetwork(NetworkDeps deps) : deps_(std::move(deps)) {}

SystemNetwork::~SystemNetwork() { stopKeepers(); }

void SystemNetwork::bind(Lifecycle& life) { life_ = &life; }

os::CommandOutput SystemNetwork::run(std::chrono::milliseconds limit, std::vector<std::string> argv) {
  os::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  return deps_.run(limit, cmd);
}

std::vector<std::string> SystemNetwork::hostDNS() {
  if (deps_.hostDNS) return deps_.hostDNS();
  auto query = deps_.dialect->dnsQuery();
  if (query.empty()) return {};
  auto out = run(kCommandLimit, query);
  if (out.err) return {};
  return parseDnsServers(out.output);
}

base::Error SystemNetwork::configureTunnel(const std::string& adapter, const std::string& address,
                                           const std::vector<std::string>& ranges) {
  if (!deps_.dialect->adapterNameFits(adapter)) return base::fail("adapter");
  auto own = base::parseIPv4(std::string_view(address).substr(0, address.find('/')));
  if (!own) return base::fail("address");
  std::vector<V4Prefix> routes{{kPool, 15}, {kSteering, 32}};
  for (auto& r : ranges) {
    if (auto p = parseV4Prefix(r)) {
      routes.push_back(*p);
    } else if (!isIPv6Prefix(r)) {
      // Neither an IPv4 nor an IPv6 prefix: nothing of it may reach a command line.
      client::logf("tun.range bad=%s", logSafe(r));
      return base::fail("range");
    }
    // IPv6 prefixes get no route: the block cuts global IPv6 outright.
  }
  for (auto& argv : deps_.dialect->configureCommands(adapter, *own, routes)) {
    auto out = run(kCommandLimit, argv);
    if (out.err) {
      client::logf("tun.config cmd=%s err=%v out=%s", argv.size() > 3 ? argv[1] + " " + argv[2] + " " + argv[3] : argv[0],
                   out.err, logSafe(out.output));
      return out.err;
    }
  }
  return {};
}

void SystemNetwork::useAdapter(const std::string& adapter) {
  {
    std::lock_guard lock(adapterMu_);
    adapterInUse_ = adapter;
  }
  std::lock_guard lock(blockMu_);
  routeAdapter_ = adapter;
  installed_.clear();
}

void SystemNetwork::forgetRoutes() {
  std::lock_guard lock(blockMu_);
  routeAdapter_.clear();
  installed_.clear();
}

std::set<uint32_t> SystemNetwork::installedRoutes() {
  std::lock_guard lock(blockMu_);
  return installed_;
}

void SystemNetwork::clearNRPT() {
  for (auto& e : deps_.names->clearRules()) client::logf("nrpt.del err=%v", e);
}

base::Error SystemNetwork::setNameServer(const std::string& server, const std::vector<std::string>& names) {
  clearNRPT();
  int index = 0;
  for (auto& batch : ruleBatches(names)) {
    if (auto e = deps_.names->writeRule(index, os::NameRule{batch, server})) return e;
    index++;
  }
  (void)deps_.names->flushCache();  // its result tells nothing the pass could act on
  return {};
}

std::vector<uint32_t> SystemNetwork::entranceAddrs() {
  auto p = client::Load(deps_.dir);
  if (!p) return {};
  return entranceAddresses(*p);
}

std::vector<IpAddr> SystemNetwork::readAddresses() {
  auto text = os::readFile(os::joinPath(deps_.dir, "addresses.txt"));
  if (!text) return {};
  return parseAddressList(*text);
}

std::vector<uint32_t> SystemNetwork::tunnelAddresses() {
  auto entrances = entranceAddrs();
  std::vector<uint32_t> out;
  for (auto& a : readAddresses()) {
    if (a.v6 || std::find(entrances.begin(), entrances.end(), a.v4) != entrances.end()) continue;
    out.push_back(a.v4);
  }
  return out;
}

void SystemNetwork::syncRoutes(const std::vector<uint32_t>& wanted) {
  std::lock_guard lock(blockMu_);
  syncRoutesLocked(wanted);
}

void SystemNetwork::syncRoutesLocked(const std::vector<uint32_t>& wantedList) {
  if (routeAdapter_.empty()) return;
  auto& d = *deps_.dialect;
  if (!d.adapterNameFits(routeAdapter_)) {
    client::logf("route.fail err=%v", base::fail("adapter"));
    return;
  }
  auto started = std::chrono::steady_clock::now();
  std::set<uint32_t> wanted(wantedList.begin(), wantedList.end());
  std::string script;
  int lines = 0;
  for (uint32_t a : wanted) {
    if (installed_.count(a)) continue;
    script += d.addLine(a, routeAdapter_);
    script += d.lineEnd();
    lines++;
  }
  for (uint32_t a : installed_) {
    if (wanted.count(a)) continue;
    script += d.deleteLine(a, routeAdapter_);
    script += d.lineEnd();
    lines++;
  }
  if (lines == 0) return;
  script += d.lineEnd();
  std::string path = os::joinPath(deps_.dir, d.scriptName());
  if (auto e = os::writeFileWhole(path, script)) {
    client::logf("route.fail err=%v", e);
    return;
  }
  auto out = run(kScriptLimit, d.scriptCommand(path));
  (void)os::removeFile(path);  // a left-over script is rewritten whole by the next sync
  // Taken as applied whatever the tool said: a failed line waits for the next change of the set.
  installed_ = std::move(wanted);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  client::logf("route.sync lines=%d hosts=%d ms=%d err=%v", lines, static_cast<int64_t>(installed_.size()),
               static_cast<int64_t>(ms.count()), out.err);
}

void SystemNetwork::fetchAddresses() {
  auto p = client::Load(deps_.dir);
  if (!p || p->API.empty()) return;
  std::string base = p->API;
  while (!base.empty() && base.back() == '/') base.pop_back();
  os::HttpRequest req;
  req.url = base + "/addresses";
  req.timeoutMs = kFetchLimitMs;
  req.maxBody = kFetchBody;
  auto resp = deps_.http(req);
  if (!resp) {
    client::logf("addr.fail err=%v", resp.err);
    return;
  }
  if (resp->status != 200 || resp->body.empty()) return;
  if (resp->bodyErr) {
    // A body that broke off (a reset, the time limit) is no list: its last line may be cut
    // into another address, and every address after it would lose its routes and filters.
    client::logf("addr.fail err=%v", resp->bodyErr);
    return;
  }
  std::string& body = resp->body;
  if (resp->truncated || body.size() > kFetchBody) {
    // A line cut in the middle could read as another address: the cut body ends at its last line.
    body.resize(std::min(body.size(), kFetchBody));
    size_t lf = body.rfind('\n');
    body.resize(lf == std::string::npos ? 0 : lf + 1);
  }
  // A list without one usable address is no list; the last good copy stays, and its routes.
  if (parseAddressList(body).empty()) {
    client::logf("addr.fail err=%v", base::fail("empty"));
    return;
  }
  if (auto e = os::writeFileWhole(os::joinPath(deps_.dir, "addresses.txt"), body)) {
    client::logf("addr.fail err=%v", e);
    return;
  }
  client::logf("addr.ok bytes=%d", static_cast<int64_t>(body.size()));
}

void SystemNetwork::setBlock() {
  std::lock_guard lock(blockMu_);
  if (!life_ || life_->blockReleased) return;
  bool up = life_->tunnelUp;
  std::vector<std::string> names;
  std::vector<V4Prefix> ranges;
  if (auto p = client::Load(deps_.dir)) {
    names = p->Names;
    ranges = ipv4Ranges(p->Ranges);
  }

  if (!names.empty()) {
    std::string server = up ? "10.97.0.53" : "127.0.0.1";
    std::string key = server + "|" + joined(names);
    if (key != nrptKey_) {
      if (auto e = setNameServer(server, names)) {
        client::logf("nrpt.fail err=%v", e);
      } else {
        nrptKey_ = key;
        client::logf("nrpt server=%s names=%d", server, static_cast<int64_t>(names.size()));
      }
    }
  }

  up = life_->tunnelUp;
  auto tunnel = tunnelAddresses();
  if (up) syncRoutesLocked(tunnel);

  auto entrances = entranceAddrs();
  std::vector<std::string> parts;
  if (up) {
    parts.push_back("up");
    for (uint32_t a : tunnel) parts.push_back(base::ipv4Text(a));
  }
  for (auto& r : ranges) parts.push_back(r.text());
  parts.push_back("q6:" + joined(texts(entrances)));
  std::string key = joined(parts);
  if (key == filterKey_) return;

  auto opened = deps_.filter->open();
  if (!opened) {
    client::logf("wfp.open err=%v", opened.err);
    return;
  }
  if (*opened > 0) client::logf("wfp.sweep stale=%d", static_cast<int64_t>(*opened));
  auto applied = deps_.filter->replace(blockPlan(up, tunnel, ranges, entrances));
  if (applied.err && !addFailureLogged.exchange(true)) {
    client::logf("wfp.add err=%v code=%d", applied.err, applied.code);
  }
  // A plan that did not go in whole is tried again by the next pass: a filter missing for
  // an unchanged profile would stay missing for good.
  if (!applied.err) filterKey_ = key;
  client::logf("wfp.block count=%d ranges=%d addresses=%d up=%v", static_cast<int64_t>(applied.held),
               static_cast<int64_t>(ranges.size()), static_cast<int64_t>(tunnel.size()), up);
}

void SystemNetwork::releaseBlock() {
  if (life_) life_->blockReleased = true;
  std::lock_guard lock(blockMu_);
  clearNRPT();
  (void)deps_.names->flushCache();  // nothing to do when it could not be called
  nrptKey_.clear();
  deps_.filter->close();
  filterKey_.clear();
  client::logf("block.off");
}

std::string SystemNetwork::localAddresses() {
  auto list = deps_.interfaces();
  if (!list) return "";
  std::string inUse;
  {
    std::lock_guard lock(adapterMu_);
    inUse = adapterInUse_;
  }
  std::vector<std::string> addrs;
  for (auto& i : *list) {
    if (!i.up || i.loopback || i.name == deps_.tunnelAdapter || (!inUse.empty() && i.name == inUse)) continue;
    for (auto& text : i.addresses) {
      auto a = base::parseIPv4Any(text);
      if (!a || (*a >> 16) == 0xA9FE) continue;
      addrs.push_back(base::ipv4Text(*a));
    }
  }
  std::sort(addrs.begin(), addrs.end());
  return joined(addrs);
}

bool SystemNetwork::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(keepMu_);
  return !keepWake_.wait_for(lock, d, [this] { return keepStop_; });
}

void SystemNetwork::startKeepers(std::chrono::milliseconds every, std::chrono::milliseconds watch) {
  std::lock_guard lock(keepMu_);
  keepStop_ = false;
  keepers_.emplace_back([this, every] { blockLoop(every); });
  keepers_.emplace_back([this, watch] { watchNetwork(watch); });
}

void SystemNetwork::stopKeepers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(keepMu_);
    keepStop_ = true;
    threads.swap(keepers_);
  }
  keepWake_.notify_all();
  for (auto& t : threads) t.join();
}

void SystemNetwork::sweepStale() {
  std::lock_guard lock(blockMu_);
  auto opened = deps_.filter->open();
  if (!opened) {
    client::logf("wfp.open err=%v", opened.err);
    return;
  }
  if (*opened > 0) client::logf("wfp.sweep stale=%d", static_cast<int64_t>(*opened));
}

void SystemNetwork::blockLoop(std::chrono::milliseconds every) {
  // A killed run's filters go now, not only when the next app connects.
  sweepStale();
  setBlock();
  do {
    fetchAddresses();
    setBlock();
  } while (pause(every));
}

void SystemNetwork::watchNetwork(std::chrono::milliseconds every) {
  std::string last = localAddresses();
  while (pause(every)) {
    std::string now = localAddresses();
    if (now == last) continue;
    if (now.empty()) {
      client::logf("net.down");
    } else if (auto engine = life_ ? life_->currentEngine() : nullptr) {
      client::logf("net.up");
      engine->Rejoin();
    }
    last = std::move(now);
  }
}

}  // namespace program::net
