// Russian wording of days and dates, and the small text helpers of the window.
#include <gtest/gtest.h>

#include "program/window/words.h"
#include "tests/window/clock.h"

using namespace program;
using windowtest::fixedClock;
using windowtest::testNow;

// The word goes by the last two digits first, then by the last one: 21 and 23 follow 1 and 3, but
// 11, 112 and 1014 end in 11 to 14 and take "дней". The minus is U+2212, not the ASCII hyphen, and
// zero gets a plus.
TEST(Words, SignedDaysPicksTheWordAndSign) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{1, "+1 день"},      {2, "+2 дня"},      {5, "+5 дней"},        {11, "+11 дней"},
               {21, "+21 день"},    {112, "+112 дней"}, {-30, "\u221230 дней"}, {0, "+0 дней"},
               {-1, "\u22121 день"}, {1014, "+1014 дней"}, {23, "+23 дня"}};
  for (auto& c : cases) EXPECT_EQ(signedDays(c.n), c.want) << c.n;
  // INT64_MIN has no positive counterpart in int64_t, so a plain negation would overflow. The
  // search from position 0 checks the prefix alone.
  EXPECT_EQ(signedDays(INT64_MIN).rfind("\u2212", 0), 0u);  // no overflow on the sign
}

TEST(Words, DatesAndTimesInTheLocalZone) {
  auto c = fixedClock();
  EXPECT_EQ(russianDay(c, testNow), "12 марта");
  EXPECT_EQ(russianDay(c, testNow + 0.9), "12 марта");
  EXPECT_EQ(russianDay(c, 1798761600), "1 января");  // 2027-01-01
  EXPECT_EQ(dateText(c, testNow), "12.03.2027");
  // testNow is 10:00:00 on this clock, so nine hours and 65 seconds later it is 19:01:05, shown
  // without its seconds.
  EXPECT_EQ(timeText(c, testNow + 3600 * 9 + 65), "19:01");
  // Far-off or broken times do not break the wording.
  EXPECT_FALSE(dateText(c, 1e300).empty());
  EXPECT_FALSE(dateText(c, -1e300).empty());
}

// There is a result for a remainder above zero and below 86400 seconds. Minutes round up, so 59
// seconds give 1 and 3601 give 61, while the end time is cut: 10:00:59 reads "10:00".
TEST(Words, ShortRemainAppliesOnlyWithinADay) {
  auto c = fixedClock();
  auto r = shortRemain(c, testNow + 59);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->minutes, 1);
  EXPECT_EQ(r->endTime, "10:00");
  r = shortRemain(c, testNow + 3601);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->minutes, 61);
  EXPECT_EQ(r->endTime, "11:00");
  EXPECT_FALSE(shortRemain(c, testNow + 86400));
  EXPECT_TRUE(shortRemain(c, testNow + 86399.5));
  EXPECT_FALSE(shortRemain(c, testNow));
  EXPECT_FALSE(shortRemain(c, testNow - 10));
}

TEST(Words, SplitLinesDropsEmptyPieces) {
  EXPECT_EQ(splitLines("один\n\nдва\n"), (std::vector<std::string>{"один", "два"}));
  // The line feed alone separates, so a carriage return stays in its piece.
  EXPECT_EQ(splitLines("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_TRUE(splitLines("\n\n").empty());
}

TEST(Words, TrimSpaceTakesUnicodeWhiteSpace) {
  // A code box holding only no-break and ideographic spaces is empty: no redeem is sent.
  EXPECT_EQ(trimSpace("\u00a0\u3000\t"), "");
  EXPECT_EQ(trimSpace("\u3000Три обращения\u00a0"), "Три обращения");
}

TEST(Words, CardText) {
  // The brand is optional, the digits are not: without them the text is empty even for a known
  // brand.
  EXPECT_EQ(cardText("4242", "Visa"), "Visa  * * *  4242");
  EXPECT_EQ(cardText("4242", ""), "* * *  4242");
  EXPECT_EQ(cardText("", "Visa"), "");
}

TEST(Words, EscapeQuery) {
  EXPECT_EQ(escapeQuery("a b"), "a%20b");
  // Escaping works on UTF-8 bytes, so one Cyrillic letter gives two escapes.
  EXPECT_EQ(escapeQuery("ё"), "%D1%91");
  EXPECT_EQ(escapeQuery("~"), "%7E");
  EXPECT_EQ(escapeQuery("\r\n"), "%0D%0A");
  EXPECT_EQ(escapeQuery("Az09-._"), "Az09-._");
  EXPECT_EQ(escapeQuery("&=?"), "%26%3D%3F");
}

// The site must match by its whole host, ignoring case and an explicit port 443, while a payment
// domain also admits hosts that end in a dot and its name.
TEST(Words, PayHostAcceptsOnlyHttpsToTheSiteOrAPaymentDomain) {
  std::string site = "https://kvarnel.example";
  std::vector<std::string> pay{"pay.example", "cards.example"};
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://kvarnel.example/pay?id=1", true},
      {"https://KVARNEL.example:443/x", true},
      {"https://pay.example/", true},
      {"https://checkout.pay.example/p", true},
      {"https://a.b.cards.example", true},
      {"http://pay.example/", false},             // not https
      {"https://sub.kvarnel.example/", false},    // the site's subdomains are not payment pages
      {"https://evilpay.example/", false},        // a suffix, not a subdomain
      {"https://pay.example.evil.test/", false},
      {"https://evil.test/?u=https://pay.example", false},
      {"https://pay.example@evil.test/", false},  // the host is what follows the user part
      {"https://evil.test#@pay.example", false},
      {"https://evil.test\\@pay.example/", false},  // a browser ends the host at a backslash as at "/"
      {"javascript:alert(1)", false},
      {"", false},
      {"https://", false},
      {"https://pay .example/", false},
  };
  for (auto& c : cases) EXPECT_EQ(payHost(c.url, site, pay), c.ok) << c.url;
}
