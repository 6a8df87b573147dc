#pragma once
// The Russian wording of dates, day counts and remaining time that the screens show, and the
// small text helpers of the window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace program {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// The window's time: Unix seconds now, and a Unix second in the local time zone. Empty members
// mean the system's clock and zone.
struct WindowClock {
  std::function<double()> now;
  std::function<bool(int64_t unixSeconds, LocalTime& out)> local;

  int64_t nowWhole() const;
  LocalTime localOf(double unixSeconds) const;  // fraction dropped; zeros when the zone fails
};

// "день", "дня" or "дней" for the count.
const char* dayWord(int64_t n);
// "+5 дней", "−30 дней" (U+2212).
std::string signedDays(int64_t n);
// "12 марта".
std::string russianDay(const WindowClock& c, double t);
// "05.03.2027".
std::string dateText(const WindowClock& c, double t);
// "07:05".
std::string timeText(const WindowClock& c, double t);

struct ShortRemain {
  int64_t minutes = 0;
  std::string endTime;  // hours:minutes of the end, local
};
// Less than a day left (and more than nothing): the minutes, rounded up, and the end time.
std::optional<ShortRemain> shortRemain(const WindowClock& c, double until);

// The non-empty lines, in order; a carriage return stays part of its line.
std::vector<std::string> splitLines(std::string_view text);

// The bound card as shown: "Visa  * * *  4242", "* * *  4242", or "" without digits.
std::string cardText(const std::string& last4, const std::string& brand);

// Percent-encoding of a mail link's query values, byte by byte.
std::string escapeQuery(std::string_view text);
// Whether a payment page may be opened: https, and the site's own host or a payment provider's
// domain (or one of its subdomains).
bool payHost(const std::string& url, const std::string& siteURL, const std::vector<std::string>& payDomains);

// Leading and trailing white space off.
std::string trimSpace(std::string_view s);

}  // namespace program
