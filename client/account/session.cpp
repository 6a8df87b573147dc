#include "client/account/session.h"

#include <algorithm>

#include "base/build.h"
#include "base/text.h"
#include "base/format.h"
#include "base/ipaddr.h"
#include "client/account/api.h"
#include "client/account/codec.h"
#include "client/account/locks.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/settings.h"
#include "os/file.h"

namespace client {

using jsonx::field;
using jsonx::json;
using jsonx::ojson;

void decodeFields(const json& o, subscribeFlags& s) {
  field(o, "ios", s.ios);
  field(o, "android", s.android);
}

void decodeFields(const json& o, Gate& g) {
  field(o, "version", g.version);
  field(o, "entries", g.entries);
  field(o, "subscribe", g.subscribe);
}

void decodeFields(const json& o, sessionReply& r) {
  field(o, "userId", r.userId);
  field(o, "privateKey", r.privateKey);
  field(o, "address", r.address);
  field(o, "until", r.until);
  r.until = clampTime(r.until);
  field(o, "bytes", r.bytes);
  field(o, "names", r.names);
  field(o, "ranges", r.ranges);
  field(o, "referralCode", r.referralCode);
  field(o, "group", r.group);
  field(o, "share", r.share);
  field(o, "message", r.message);
  if (auto it = o.find("pay"); it != o.end()) r.pay = it->is_boolean() && it->get<bool>();
  field(o, "cardLast4", r.cardLast4);
  field(o, "cardBrand", r.cardBrand);
  field(o, "canOrg", r.canOrg);
  field(o, "events", r.events);
  field(o, "slowMbit", r.slowMbit);
  field(o, "ownerDays", r.ownerDays);
  field(o, "ownerBytes", r.ownerBytes);
  field(o, "canRedeem", r.canRedeem);
  field(o, "secret", r.secret);
}

base::Result<Gate> decodeGate(std::string_view body) {
  auto g = jsonx::decodeDocument<Gate>(body);
  if (!g) return g.err;
  if (g->entries.empty()) {
    auto one = jsonx::decodeDocument<entry>(body);
    if (!one || one->IP.empty()) return base::fail("config");
    g->entries.push_back(std::move(*one));
  }
  return g;
}

base::Result<Gate> loadGate() {
  auto r = getBytes(settings().siteURL + "/config.json");
  if (!r.ok()) return r.err;
  return decodeGate(r.body);
}

base::Result<sessionReply> decodeSessionReply(std::string_view body) {
  return jsonx::decodeDocument<sessionReply>(body);
}

SessionResult postSession(const ojson& request) {
  SessionResult out;
  auto body = jsonx::dump(request);
  if (!body) {
    out.error.err = body.err;
    return out;
  }
  os::HttpRequest req;
  req.method = "POST";
  req.url = settings().apiBase() + "session";
  req.body = *body;
  req.headers.emplace_back("Content-Type", "application/json");
  req.sameSiteRedirects = true;  // a 307 elsewhere would carry the device secret along
  auto r = doRequest(std::move(req));
  if (!r.ok()) {
    if (r.status && (r.status->code == 403 || r.status->code == 429)) {
      std::string text;
      auto doc = jsonx::parse(r.status->body);
      if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string()) text = std::string(base::trimSpace(it->get_ref<const std::string&>()));
      }
      if (text.empty()) text = "Сервер отказал в учётке, напишите в поддержку";
      refusedError refused{r.status->code, text};
      out.error.err = refused.error();
      out.error.refused = std::move(refused);
    } else {
      out.error.err = r.err;
    }
    return out;
  }
  auto reply = decodeSessionReply(r.body);
  if (!reply) {
    out.error.err = reply.err;
    return out;
  }
  if (reply->privateKey.empty() || reply->address.empty()) {
    out.error.err = base::fail("session");
    return out;
  }
  out.reply = std::move(*reply);
  return out;
}

SessionResult openSession(const std::vector<entry>& entries, const std::string& deviceID) {
  ojson request = ojson::object();
  request["id"] = deviceID;
  if (auto load = hooks().LoadSecret) {
    auto secret = load();
    if (secret.ok()) request["secret"] = *secret;
  }
  SessionResult last;
  last.error.err = base::fail("down");
  for (const auto& e : entries) {
    last = postSession(request);
    if (last.ok()) {
      last.chosen = e;
      return last;
    }
    if (last.error.refused) return last;
  }
  return last;
}

Profile profileFrom(const std::string& deviceID, const entry& chosen, const sessionReply& r) {
  Profile p;
  p.API = settings().apiBase();
  p.InstallID = deviceID;
  p.UserID = r.userId;
  p.PrivateKey = r.privateKey;
  p.Address = r.address;
  p.Until = r.until;
  p.Bytes = r.bytes;
  p.Share = r.share;
  p.Referral = r.referralCode;
  p.Group = r.group;
  p.Message = r.message;
  p.CardLast4 = r.cardLast4;
  p.CardBrand = r.cardBrand;
  p.CanOrg = r.canOrg;
  p.Events = r.events;
  p.OwnerDays = r.ownerDays;
  p.OwnerBytes = r.ownerBytes;
  p.CanRedeem = r.canRedeem;
  p.PublicKey = chosen.PublicKey;
  p.Endpoint = chosen.IP + ":" + std::to_string(chosen.Port);
  p.Obf = chosen.Obf;
  for (const auto& n : r.names)
    if (keepName(n)) p.Names.push_back(normalName(n));
  p.Ranges = ranges(r.ranges);
  p.Slow = r.slowMbit < 1 ? 2 : r.slowMbit;
  p.Pay = r.pay;
  return p;
}

std::vector<int64_t> listenPorts(const entry& e) {
  std::vector<int64_t> out;
  for (int64_t port : e.Ports) {
    if (port < 1 || port > 65535) continue;
    if (std::find(out.begin(), out.end(), port) != out.end()) continue;
    out.push_back(port);
  }
  if (out.empty() && e.Port >= 1 && e.Port <= 65535) out.push_back(e.Port);
  return out;
}

std::vector<Entrance> entrancesOf(const std::vector<entry>& entries) {
  std::vector<Entrance> out;
  for (const auto& e : entries) {
    // An "ip" that is not an address (a line feed and lines of its own, a name) is no entrance.
    uint8_t addr[16];
    bool v6 = false;
    if (e.PublicKey.empty() || !base::parseIP(e.IP, addr, v6)) continue;
    for (int64_t port : listenPorts(e)) {
      out.push_back(Entrance{base::hostPortText(addr, v6, static_cast<uint16_t>(port)), e.PublicKey, e.Obf});
    }
  }
  return out;
}

std::vector<Entrance> entrances(const Profile& p) {
  std::vector<Entrance> out;
  // A stored or linked profile may carry any text: only address-and-port endpoints are tried.
  auto good = [](const std::string& endpoint) {
    uint8_t addr[16];
    bool v6 = false;
    uint16_t port = 0;
    return base::parseHostPort(endpoint, addr, v6, port) && port != 0;
  };
  for (const auto& e : p.Entrances)
    if (e.usable() && good(e.Endpoint)) out.push_back(e);
  if (out.empty() && good(p.Endpoint) && !p.PublicKey.empty())
    out.push_back(Entrance{p.Endpoint, p.PublicKey, p.Obf});
  const std::string& last = hooks().LastEndpoint;
  if (!last.empty() && out.size() > 1) {
    auto it = std::find_if(out.begin() + 1, out.end(), [&](const Entrance& e) { return e.Endpoint == last; });
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

namespace {

// A decimal number without sign or leading zeros, at most `max`.
bool parseSmall(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// "a.b.c.d/n" with the host bits cleared, or empty when the text is no IPv4 prefix.
std::string ipv4Prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return "";
  unsigned bits = 0;
  if (!parseSmall(text.substr(slash + 1), 32, bits)) return "";
  std::string_view addr = text.substr(0, slash);
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    auto dot = addr.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return "";
    unsigned octet = 0;
    if (!parseSmall(addr.substr(0, dot), 255, octet)) return "";
    v = v << 8 | octet;
    addr = i < 3 ? addr.substr(dot + 1) : std::string_view{};
  }
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  v &= mask;
  return base::format("%d.%d.%d.%d/%d", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, bits);
}

}  // namespace

std::vector<std::string> ranges(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto p = ipv4Prefix(base::trimSpace(t));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

Prepared Prepare(const std::string& dir) {
  if (auto err = os::makeDirs(dir)) return {down(), err};
  std::string device;
  if (auto id = hooks().DeviceID) device = id();
  if (device.empty()) {
    auto made = installID(dir);
    if (!made) return {down(), made.err};
    device = *made;
  }
  auto gate = loadGate();
  if (!gate) return {down(), gate.err};
  if (gate->version >= base::buildNumber) {
    View v;
    v.State = "update";
    v.Title = "Кварнел";
    v.Detail = "Необходимо обновление";
    return {v, {}};
  }
  auto s = openSession(gate->entries, device);
  if (!s.ok()) {
    if (s.error.refused) {
      setRefusal(s.error.refused->text);
      logf("session.refused http=%d", s.error.refused->code);
    }
    return {down(), s.error.err};
  }
  setRefusal("");
  keepSecret(s.reply.secret);
  Profile p = profileFrom(device, s.chosen, s.reply);
  p.ShowSubscribe = false;
  p.Entrances = entrancesOf(gate->entries);
  {
    std::lock_guard<std::mutex> lk(profileFileMu());
    if (auto err = saveProfile(dir, p)) return {down(), err};
  }
  return {viewOf(p), {}};
}

}  // namespace client
