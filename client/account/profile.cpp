#include "client/account/profile.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "base/format.h"
#include "client/account/codec.h"
#include "client/account/random.h"
#include "client/settings.h"
#include "os/file.h"

namespace client {

using jsonx::field;
using jsonx::json;
using jsonx::ojson;

namespace {

// The nine values sit flat beside the other keys of an entrance, an entry or the profile.
void decodeFields(const json& o, Obfuscation& v) {
  field(o, "jc", v.Jc);
  field(o, "jmin", v.Jmin);
  field(o, "jmax", v.Jmax);
  field(o, "s1", v.S1);
  field(o, "s2", v.S2);
  field(o, "h1", v.H1);
  field(o, "h2", v.H2);
  field(o, "h3", v.H3);
  field(o, "h4", v.H4);
}

void putObfuscation(ojson& o, const Obfuscation& v) {
  o["jc"] = v.Jc;
  o["jmin"] = v.Jmin;
  o["jmax"] = v.Jmax;
  o["s1"] = v.S1;
  o["s2"] = v.S2;
  o["h1"] = v.H1;
  o["h2"] = v.H2;
  o["h3"] = v.H3;
  o["h4"] = v.H4;
}

}  // namespace

void decodeFields(const json& o, Entrance& e) {
  field(o, "endpoint", e.Endpoint);
  field(o, "publicKey", e.PublicKey);
  decodeFields(o, e.Obf);
}

void decodeFields(const json& o, entry& e) {
  field(o, "ip", e.IP);
  field(o, "port", e.Port);
  field(o, "ports", e.Ports);
  field(o, "api", e.API);
  field(o, "publicKey", e.PublicKey);
  decodeFields(o, e.Obf);
}

void decodeFields(const json& o, LedgerEvent& e) {
  field(o, "id", e.ID);
  field(o, "title", e.Title);
  field(o, "days", e.Days);
  field(o, "bytes", e.Bytes);
  field(o, "at", e.At);
  e.At = clampTime(e.At);
}

void decodeFields(const json& o, Profile& p) {
  field(o, "installId", p.InstallID);
  field(o, "userId", p.UserID);
  field(o, "privateKey", p.PrivateKey);
  field(o, "address", p.Address);
  field(o, "publicKey", p.PublicKey);
  field(o, "endpoint", p.Endpoint);
  field(o, "entrances", p.Entrances);
  field(o, "api", p.API);
  decodeFields(o, p.Obf);
  field(o, "names", p.Names);
  field(o, "ranges", p.Ranges);
  field(o, "until", p.Until);
  p.Until = clampTime(p.Until);
  field(o, "bytes", p.Bytes);
  field(o, "share", p.Share);
  field(o, "referralCode", p.Referral);
  field(o, "group", p.Group);
  field(o, "message", p.Message);
  field(o, "slowMbit", p.Slow);
  field(o, "pay", p.Pay);
  field(o, "cardLast4", p.CardLast4);
  field(o, "cardBrand", p.CardBrand);
  field(o, "canOrg", p.CanOrg);
  field(o, "events", p.Events);
  field(o, "ownerDays", p.OwnerDays);
  field(o, "ownerBytes", p.OwnerBytes);
  field(o, "canRedeem", p.CanRedeem);
  field(o, "showSubscribe", p.ShowSubscribe);
}

ojson toJSON(const Entrance& e) {
  ojson o{{"endpoint", e.Endpoint}, {"publicKey", e.PublicKey}};
  putObfuscation(o, e.Obf);
  return o;
}

ojson toJSON(const LedgerEvent& e) {
  return ojson{{"id", e.ID}, {"title", e.Title}, {"days", e.Days}, {"bytes", e.Bytes}, {"at", jsonx::number(e.At)}};
}

namespace {

// An absent list is written as null.
ojson textList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return jsonx::list(v);
}

template <class T>
ojson recordList(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& x : v) a.push_back(toJSON(x));
  return a;
}

}  // namespace

ojson eventsJSON(const std::vector<LedgerEvent>& events) { return recordList(events); }

base::Result<std::string> encodeProfile(const Profile& p) {
  ojson o = ojson::object();
  o["installId"] = p.InstallID;
  o["userId"] = p.UserID;
  o["privateKey"] = p.PrivateKey;
  o["address"] = p.Address;
  o["publicKey"] = p.PublicKey;
  o["endpoint"] = p.Endpoint;
  if (!p.Entrances.empty()) o["entrances"] = recordList(p.Entrances);
  o["api"] = p.API;
  putObfuscation(o, p.Obf);
  o["names"] = textList(p.Names);
  o["ranges"] = textList(p.Ranges);
  o["until"] = jsonx::number(p.Until);
  o["bytes"] = p.Bytes;
  o["share"] = p.Share;
  o["referralCode"] = p.Referral;
  o["group"] = p.Group;
  o["message"] = p.Message;
  o["slowMbit"] = p.Slow;
  o["pay"] = p.Pay;
  o["cardLast4"] = p.CardLast4;
  o["cardBrand"] = p.CardBrand;
  o["canOrg"] = p.CanOrg;
  o["events"] = recordList(p.Events);
  o["ownerDays"] = p.OwnerDays;
  o["ownerBytes"] = p.OwnerBytes;
  o["canRedeem"] = p.CanRedeem;
  o["showSubscribe"] = p.ShowSubscribe;
  return jsonx::dump(o);
}

base::Result<Profile> decodeProfile(std::string_view text) { return jsonx::decodeDocument<Profile>(text); }

static std::string sessionPath(const std::string& dir) { return os::joinPath(dir, "session.json"); }

base::Result<Profile> Load(const std::string& dir) {
  auto data = os::readFile(sessionPath(dir));
  if (!data) return data.err;
  auto p = decodeProfile(*data);
  if (!p) return p.err;
  p->API = settings().apiBase();
  return p;
}

base::Error saveProfile(const std::string& dir, const Profile& p) {
  auto text = encodeProfile(p);
  if (!text) return text.err;
  return os::writeFileWhole(sessionPath(dir), *text);
}

// ---- install id ----

std::string savedInstallID(const std::string& dir) {
  auto data = os::readFile(os::joinPath(dir, "install.id"));
  if (!data) return "";
  return std::string(base::trimSpace(*data));
}

base::Result<std::string> installID(const std::string& dir) {
  if (auto id = savedInstallID(dir); !id.empty()) return id;
  uint8_t raw[16];
  if (!secureRandom(raw)) return base::fail("random");
  std::string id = base::hexEncode(raw);
  auto err = os::writeFileWhole(os::joinPath(dir, "install.id"), id);
  return base::Result<std::string>(id, err);
}

// ---- names ----

std::string normalName(std::string_view name) {
  std::string s = base::toLower(base::trimSpace(name));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool keepName(std::string_view name) { return !normalName(name).empty(); }

// ---- refusal text ----

namespace {
std::mutex refusalMu;
std::string refusalText;
}  // namespace

std::string Refusal() {
  std::lock_guard<std::mutex> lk(refusalMu);
  return refusalText;
}

void setRefusal(const std::string& text) {
  std::lock_guard<std::mutex> lk(refusalMu);
  refusalText = text;
}

base::Error refusedError::error() const { return base::fail(base::format("refused %d", code)); }

// ---- clock ----

AccountClock& accountClock() {
  static AccountClock c;
  return c;
}

double nowSeconds() {
  auto& c = accountClock();
  if (c.now) return c.now();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int64_t nowWhole() { return static_cast<int64_t>(std::floor(nowSeconds())); }

namespace {

// Proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool systemLocalDate(int64_t t, int& y, int& m, int& d) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) return false;
#else
  if (localtime_r(&tt, &tm) == nullptr) return false;
#endif
  y = tm.tm_year + 1900;
  m = tm.tm_mon + 1;
  d = tm.tm_mday;
  return true;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

double clampTime(double seconds) {
  if (std::isnan(seconds)) return 0;
  return std::fmax(std::fmin(seconds, 253402300799.0), -62135596800.0);
}

std::string dayText(double seconds) {
  // Toward zero, and kept inside what a calendar can print.
  int64_t s = static_cast<int64_t>(std::trunc(clampTime(seconds)));
  int y = 1970, m = 1, d = 1;
  auto& c = accountClock();
  bool ok = c.localDate ? c.localDate(s, y, m, d) : systemLocalDate(s, y, m, d);
  if (!ok) {
    int64_t days = s / 86400 - ((s % 86400) < 0 ? 1 : 0);
    civilFromDays(days, y, m, d);
  }
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return two(d) + "." + two(m) + "." + year;
}

// ---- texts ----

std::string byteText(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000000000) return base::format("%d МБ", bytes / 1000000);
  int64_t g = bytes / 1000000000, t = (bytes % 1000000000) / 100000000;
  if (t == 0) return base::format("%d ГБ", g);
  return base::format("%d.%d ГБ", g, t);
}

std::string offerText(int64_t days, int64_t bytes) {
  std::vector<std::string> parts;
  if (days >= 1) {
    const char* word = "дней";
    int64_t h = days % 100, t = days % 10;
    if (h >= 11 && h <= 14) word = "дней";
    else if (t == 1) word = "день";
    else if (t >= 2 && t <= 4) word = "дня";
    parts.push_back(base::format("%d %s", days, word));
  }
  if (bytes >= 1) parts.push_back(byteText(bytes));
  if (parts.empty()) return "Поделитесь с друзьями";
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) joined += (i ? " и " : "") + parts[i];
  return "Поделитесь и получите " + joined + " за каждого друга";
}

std::string shareText(const Profile& p) {
  if (!p.Share) return "";
  if (auto m = base::trimSpace(p.Message); !m.empty()) return std::string(m);
  if (p.Referral.empty()) return "";
  const auto& s = settings();
  return "Mac: " + s.siteURL + "/Ormesk.dmg\n" + "Windows: " + s.siteURL + "/Ormesk-windows-amd64.exe\n" +
         "iPhone: " + s.iphoneURL + "\n" + "Android: " + s.androidURL + "\n" + "Код: " + p.Referral;
}

View viewOf(const Profile& p) {
  View v;
  v.State = "ready";
  v.Title = "Кварнел";
  v.Pay = p.Pay;
  v.CardLast4 = p.CardLast4;
  v.CardBrand = p.CardBrand;
  v.Until = p.Until;
  double now = static_cast<double>(nowWhole());
  if (p.Until > 0 && now >= p.Until) {
    v.State = "expired";
    v.Detail = "Доступ кончился";
  } else if (p.Until > 0) {
    v.Detail = "Подписка активна до " + dayText(p.Until);
  }
  if (auto s = shareText(p); !s.empty()) {
    v.Share = s;
    v.Offer = offerText(p.OwnerDays, p.OwnerBytes);
    v.Code = p.Referral;
    v.CanRedeem = p.CanRedeem || p.CanOrg;
  }
  return v;
}

View down() {
  View v;
  v.State = "down";
  v.Title = "Кварнел";
  auto r = Refusal();
  v.Detail = r.empty() ? "Вход не ответил" : r;
  return v;
}

}  // namespace client
