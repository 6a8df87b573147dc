#include "client/netlog/netlog.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/build.h"
#include "base/text.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/netcheck/echo.h"
#include "client/tasks.h"
#include "os/file.h"

namespace client {
namespace {

std::mutex& netlogMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::atomic<bool> retryGuard{false};

std::string queuePath() { return os::joinPath(hooks().StateDir, kNetlogFile); }

// Replaces the queue whole, or removes it when nothing is left. Failures are ignored.
void writeQueue(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    (void)os::removeFile(path);
    return;
  }
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  (void)os::writeFileWhole(path, text);
}

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

template <class T>
bool take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::string NetlogRecord::encode() const {
  nlohmann::ordered_json j;
  j["v"] = V;
  j["hour"] = Hour;
  j["net"] = Net;
  j["verdict"] = Verdict;
  j["allowed"] = Allowed;
  j["control"] = Control;
  j["entry"] = Entry;
  j["platform"] = Platform;
  j["build"] = Build;
  j["ip"] = IP;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<NetlogRecord> NetlogRecord::decode(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  NetlogRecord r;
  r.V = 0;
  bool ok = take(j, "v", r.V) && take(j, "hour", r.Hour) && take(j, "net", r.Net) && take(j, "verdict", r.Verdict) &&
            take(j, "allowed", r.Allowed) && take(j, "control", r.Control) && take(j, "entry", r.Entry) &&
            take(j, "platform", r.Platform) && take(j, "build", r.Build) && take(j, "ip", r.IP);
  if (!ok) return std::nullopt;
  return r;
}

std::string netWord(const std::string& kind) {
  if (kind == "wifi" || kind == "wired" || kind == "hotspot" || kind == "cellular") return kind;
  return "wifi";
}

std::string hourText(WallTime t) {
  return utcStamp(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()).substr(0, 13);
}

std::optional<WallTime> parseHour(std::string_view h) {
  if (h.size() != 13 || h[4] != '-' || h[7] != '-' || h[10] != 'T') return std::nullopt;
  auto num = [&](size_t at, size_t n, int64_t& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (h[i] < '0' || h[i] > '9') return false;
      out = out * 10 + (h[i] - '0');
    }
    return true;
  };
  int64_t y, m, d, hh;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d) || !num(11, 2, hh)) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || hh > 23 || d < 1) return std::nullopt;
  if (d > kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a year far from now would
  // overflow it, and so would the difference of two times near its ends. No record of ours
  // carries an hour outside these years.
  if (y < 1970 || y > 2200) return std::nullopt;
  return WallTime(std::chrono::seconds(daysFromCivil(y, m, d) * 86400 + hh * 3600));
}

bool pendingFresh(std::string_view hour, WallTime now) {
  auto t = parseHour(hour);
  return t && now - *t < std::chrono::hours(2);
}

std::vector<std::string> readQueue(const std::string& path) {
  std::vector<std::string> out;
  auto text = os::readFile(path);
  if (!text.ok()) return out;
  std::string_view s = *text;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!base::trimSpace(line).empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

void recordNetlog(const std::string& verdict, const std::string& kind, bool allowed, bool control) {
  const auto& h = hooks();
  if (h.StateDir.empty() || h.Platform.empty()) return;
  std::string ip = h.echo ? h.echo() : std::string();
  rememberEcho(ip);

  NetlogRecord rec;
  rec.Hour = hourText(clock().now());
  rec.Net = netWord(kind);
  rec.Verdict = verdict;
  rec.Allowed = allowed;
  rec.Control = control;
  rec.Platform = h.Platform;
  rec.Build = base::buildNumber;
  rec.IP = ip;
  std::string line = rec.encode();
  std::string path = queuePath();
  {
    std::lock_guard<std::mutex> g(netlogMu());
    auto lines = readQueue(path);
    for (auto& l : lines) {
      auto old = NetlogRecord::decode(l);
      if (!old || old->Hour != rec.Hour || old->Net != rec.Net || old->Verdict != rec.Verdict) continue;
      if (old->IP.empty() && !ip.empty()) {
        l = line;
        writeQueue(path, lines);
        logf("netlog.queued verdict=%s net=%s", rec.Verdict, rec.Net);
        return;
      }
      if (old->IP == ip || ip.empty()) return;  // already queued
    }
    lines.push_back(line);
    if (lines.size() > kNetlogMaxLines) lines.erase(lines.begin(), lines.end() - kNetlogMaxLines);
    writeQueue(path, lines);
  }
  if (!ip.empty()) {
    logf("netlog.queued verdict=%s net=%s", rec.Verdict, rec.Net);
  } else {
    logf("netlog.pending verdict=%s net=%s", rec.Verdict, rec.Net);
    startTask(retryPending);
  }
}

void retryPending() {
  if (retryGuard.exchange(true)) return;
  clock().sleep(std::chrono::seconds(20));
  if (completePending() > 0) {
    clock().sleep(std::chrono::seconds(60));
    completePending();
  }
  retryGuard.store(false);
}

int completePending() {
  const auto& h = hooks();
  if (h.StateDir.empty()) return 0;
  std::string word = netWord(h.NetKind ? h.NetKind() : std::string());
  WallTime now = clock().now();
  std::string path = queuePath();

  int candidates = 0;
  {
    std::lock_guard<std::mutex> g(netlogMu());
    for (const auto& l : readQueue(path)) {
      auto r = NetlogRecord::decode(l);
      if (r && r->IP.empty() && r->Net == word && pendingFresh(r->Hour, now)) ++candidates;
    }
  }
  std::string ip = candidates > 0 ? cachedEcho() : std::string();

  std::lock_guard<std::mutex> g(netlogMu());
  auto lines = readQueue(path);
  std::vector<std::string> kept;
  int filled = 0, dropped = 0, pending = 0;
  for (const auto& l : lines) {
    auto r = NetlogRecord::decode(l);
    if (!r || !r->IP.empty()) {
      kept.push_back(l);
    } else if (!pendingFresh(r->Hour, now)) {
      ++dropped;
    } else if (r->Net == word && !ip.empty()) {
      r->IP = ip;
      kept.push_back(r->encode());
      ++filled;
    } else {
      kept.push_back(l);
      ++pending;
    }
  }
  if (filled || dropped) {
    writeQueue(path, kept);
    logf("netlog.filled n=%d dropped_old=%d", filled, dropped);
  }
  return pending;
}

void FlushNetlog() {
  const auto& h = hooks();
  if (h.StateDir.empty()) return;
  completePending();
  std::string path = queuePath();
  std::lock_guard<std::mutex> g(netlogMu());
  auto lines = readQueue(path);
  if (lines.empty()) return;
  WallTime now = clock().now();
  std::vector<std::string> kept;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const auto& l = lines[i];
    auto r = NetlogRecord::decode(l);
    std::optional<WallTime> at = r ? parseHour(r->Hour) : std::nullopt;
    if (!at || now - *at > std::chrono::hours(720)) continue;
    if (r->IP.empty()) {
      kept.push_back(l);
      continue;
    }
    int status = h.sendNetlog ? h.sendNetlog(l) : 0;
    if ((status >= 200 && status <= 299) || status == 400 || status == 413) continue;
    break;
  }
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  writeQueue(path, kept);
  logf("netlog.flush sent=%d kept=%d", lines.size() - kept.size(), kept.size());
}

}  // namespace client
