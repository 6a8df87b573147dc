/*
 * Turns Unix times, day counts and card data into the Russian strings the window shows, and
 * decides which payment links may open. Times are cut to whole seconds and converted by
 * WindowClock, whose function members replace the system clock and zone when set; the date and
 * time formatters build on localOf. payHost parses the link and the site address with the same
 * urlParts, so both are compared in one form. Nothing is kept between calls.
 */
#include "program/window/words.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "client/account/profile.h"

namespace program {

namespace {

// The two platform functions take their arguments in opposite order and report failure
// differently, one by a nonzero result, the other by null. On failure out stays untouched.
bool systemLocal(int64_t s, LocalTime& out) {
  std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) return false;
#else
  if (localtime_r(&tt, &tm) == nullptr) return false;
#endif
  // tm counts years from 1900 and months from 0: March 2027 arrives as 127 and 2.
  out = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
  return true;
}

// Genitive forms, as they follow a day number.
const char* const months[12] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Unix seconds with the fraction dropped, kept inside what the time functions take.
int64_t wholeSeconds(double t) {
  // Only NaN differs from itself. Casting it, or a value outside int64_t, is undefined, so it is
  // caught before the cast.
  if (!(t == t)) return 0;
  if (t > 253402300799.0) return 253402300799;  // 9999-12-31
  if (t < -62135596800.0) return -62135596800;
  return static_cast<int64_t>(t);
}

}  // namespace

int64_t WindowClock::nowWhole() const {
  double t = now ? now() : client::nowSeconds();
  return wholeSeconds(t);
}

LocalTime WindowClock::localOf(double t) const {
  LocalTime lt;
  int64_t s = wholeSeconds(t);
  bool ok = local ? local(s, lt) : systemLocal(s, lt);
  // A replaced local function may have filled part of lt before failing; the fresh value makes
  // failure show as month 0.
  if (!ok) return LocalTime{};
  return lt;
}

const char* dayWord(int64_t n) {
  // Unsigned arithmetic, because negating the smallest int64_t overflows.
  uint64_t a = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Must come before the last digit is looked at: 11 and 111 take "дней", while 21 takes "день".
  if (a % 100 >= 11 && a % 100 <= 14) return "дней";
  switch (a % 10) {
    case 1:
      return "день";
    case 2:
    case 3:
    case 4:
      return "дня";
    default:
      return "дней";
  }
}

std::string signedDays(int64_t n) {
  uint64_t a = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return std::string(n < 0 ? "\u2212" : "+") + std::to_string(a) + " " + dayWord(n);
}

std::string russianDay(const WindowClock& c, double t) {
  LocalTime lt = c.localOf(t);
  // Catches the zeros of a failed conversion and keeps the array index in range.
  if (lt.month < 1 || lt.month > 12) return "";
  return std::to_string(lt.day) + " " + months[lt.month - 1];
}

std::string dateText(const WindowClock& c, double t) {
  LocalTime lt = c.localOf(t);
  char b[32];
  std::snprintf(b, sizeof b, "%02d.%02d.%04d", lt.day, lt.month, lt.year);
  return b;
}

std::string timeText(const WindowClock& c, double t) {
  LocalTime lt = c.localOf(t);
  return two(lt.hour) + ":" + two(lt.minute);
}

std::optional<ShortRemain> shortRemain(const WindowClock& c, double until) {
  double left = until - static_cast<double>(c.nowWhole());
  // Written as a negation so that NaN is turned away too.
  if (!(left > 0) || left >= 86400) return std::nullopt;
  ShortRemain r;
  // 61 seconds give 2 minutes and 86399 give 1440, so the result is never 0.
  r.minutes = static_cast<int64_t>(std::ceil(left / 60));
  r.endTime = timeText(c, until);
  return r;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With nl set to the size, the last line moves start one past the end, which stops the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string cardText(const std::string& last4, const std::string& brand) {
  if (last4.empty()) return "";
  if (brand.empty()) return "* * *  " + last4;
  return brand + "  * * *  " + last4;
}

std::string escapeQuery(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a Cyrillic byte in a signed char would give a negative index into hex.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

namespace {

std::string lowerAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The host of an absolute URL without port and user part, lower case; "" when there is none.
bool urlParts(const std::string& url, std::string& scheme, std::string& host) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  scheme = lowerAscii(url.substr(0, colon));
  for (char ch : scheme) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.')) return false;
  }
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A browser ends the host at a backslash as at "/": "https://a\@b" opens a, not b.
  if (authority.find('\\') != std::string::npos) return false;
  // The last "@" counts: "a@b@c" has the host c.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 address keeps its brackets; its own colons would otherwise be cut as a port.
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Characters that no host name has (spaces, controls, backslashes) make the URL unusable.
  for (unsigned char ch : host) {
    if (ch <= ' ' || ch == '\\' || ch == 0x7F) return false;
  }
  host = lowerAscii(host);
  return !host.empty();
}

}  // namespace

bool payHost(const std::string& url, const std::string& siteURL, const std::vector<std::string>& payDomains) {
  std::string scheme, host;
  if (!urlParts(url, scheme, host) || scheme != "https") return false;
  std::string siteScheme, siteHost;
  if (urlParts(siteURL, siteScheme, siteHost) && host == siteHost) return true;
  for (const auto& d0 : payDomains) {
    std::string d = lowerAscii(d0);
    // An empty entry is a suffix of any host, so a host ending in a dot would match it.
    if (d.empty()) continue;
    if (host == d) return true;
    // "pay.example.com" matches "example.com" because a dot stands before the suffix;
    // "badexample.com" does not.
    if (host.size() > d.size() + 1 && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string trimSpace(std::string_view s) { return std::string(base::trimSpace(s)); }

}  // namespace program
