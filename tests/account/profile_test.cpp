#include "client/account/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/settings.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

// 2026-03-05 00:00:00 UTC.
constexpr double kMarch5 = 1772668800;

struct ClockFixture : ::testing::Test {
  double now = kMarch5;
  void SetUp() override {
    accountClock().now = [this] { return now; };
    accountClock().localDate = [](int64_t t, int& y, int& m, int& d) {
      // UTC stands in for the local zone so that dates do not depend on the machine.
      int64_t days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
      std::time_t tt = static_cast<std::time_t>(days * 86400);
      std::tm tm{};
#ifdef _WIN32
      if (gmtime_s(&tm, &tt) != 0) return false;  // before 1970: the store falls back to UTC itself
#else
      if (!gmtime_r(&tt, &tm)) return false;
#endif
      y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
      return true;
    };
    setRefusal("");
  }
  void TearDown() override {
    accountClock() = {};
    setRefusal("");
  }
};

Profile fullProfile() {
  Profile p;
  p.InstallID = "inst";
  p.UserID = "u1";
  p.PrivateKey = "priv=";
  p.Address = "10.96.0.7/32";
  p.PublicKey = "pub=";
  p.Endpoint = "198.51.100.1:443";
  p.Entrances = {{"198.51.100.1:443", "pub=", 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  p.API = "https://stored.example/api/";
  p.Obf.Jc = 4, p.Obf.Jmin = 10, p.Obf.Jmax = 50, p.Obf.S1 = 11, p.Obf.S2 = 12, p.Obf.H1 = 1, p.Obf.H2 = 2, p.Obf.H3 = 3, p.Obf.H4 = 4;
  p.Names = {"example.com"};
  p.Until = 1772668800.5;
  p.Bytes = -5;
  p.Share = true;
  p.Referral = "ABC";
  p.Group = "g";
  p.Message = "msg <&>";
  p.Slow = 2;
  p.Pay = true;
  p.CardLast4 = "4242";
  p.CardBrand = "visa";
  p.CanOrg = true;
  p.Events = {{"e1", "Бонус", 3, 1000, 1772668800}};
  p.OwnerDays = 7;
  p.OwnerBytes = 1000000000;
  p.CanRedeem = true;
  p.HostDNS = {"192.0.2.53"};
  return p;
}

TEST(ProfileCodec, WritesCompactKeysInTableOrderWithoutHostDNS) {
  auto text = encodeProfile(fullProfile());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"installId":"inst","userId":"u1","privateKey":"priv=","address":"10.96.0.7/32","publicKey":"pub=",)"
            R"("endpoint":"198.51.100.1:443","entrances":[{"endpoint":"198.51.100.1:443","publicKey":"pub=","jc":1,)"
            R"("jmin":2,"jmax":3,"s1":4,"s2":5,"h1":6,"h2":7,"h3":8,"h4":9}],"api":"https://stored.example/api/",)"
            R"("jc":4,"jmin":10,"jmax":50,"s1":11,"s2":12,"h1":1,"h2":2,"h3":3,"h4":4,"names":["example.com"],)"
            R"("ranges":null,"until":1772668800.5,"bytes":-5,"share":true,"referralCode":"ABC","group":"g",)"
            R"("message":"msg <&>","slowMbit":2,"pay":true,"cardLast4":"4242","cardBrand":"visa","canOrg":true,)"
            R"("events":[{"id":"e1","title":"Бонус","days":3,"bytes":1000,"at":1772668800}],"ownerDays":7,)"
            R"("ownerBytes":1000000000,"canRedeem":true,"showSubscribe":false})");
}

TEST(ProfileCodec, EmptyProfileLeavesEntrancesOutAndWritesNullLists) {
  auto text = encodeProfile(Profile{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("entrances"), std::string::npos);
  EXPECT_NE(text->find(R"("names":null,"ranges":null,"until":0,)"), std::string::npos);
  EXPECT_NE(text->find(R"("events":null,)"), std::string::npos);
}

TEST(ProfileCodec, RoundTripKeepsEverythingButHostDNS) {
  auto p = fullProfile();
  auto back = decodeProfile(*encodeProfile(p));
  ASSERT_TRUE(back.ok()) << back.err.message();
  p.HostDNS.clear();
  EXPECT_EQ(*back, p);
}

TEST(ProfileCodec, ReadsAnyOrderIgnoresUnknownAndLeavesMissingAtZero) {
  auto p = decodeProfile(R"({"until":12,"extra":{"x":[1,2]},"userId":"u","names":["a"],"slowMbit":null,)"
                         R"("entrances":null,"events":[{"id":"x","future":1}],"hostDns":["1.1.1.1"]})");
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p->UserID, "u");
  EXPECT_EQ(p->Until, 12);
  EXPECT_EQ(p->Names, std::vector<std::string>{"a"});
  EXPECT_EQ(p->Slow, 0);
  EXPECT_TRUE(p->Entrances.empty());
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].ID, "x");
  EXPECT_TRUE(p->HostDNS.empty());
  EXPECT_EQ(p->PrivateKey, "");
}

TEST(ProfileCodec, RefusesDocumentsOfTheWrongShape) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"", "json: syntax"},
      {"{", "json: syntax"},
      {R"({"userId":"u"} x)", "json: syntax"},
      {"null", "json: not an object"},
      {"[]", "json: not an object"},
      {R"({"userId":5})", "json: userId"},
      {R"({"until":"12"})", "json: until"},
      {R"({"jc":1.5})", "json: jc"},
      {R"({"jc":2.0})", "json: jc"},
      {R"({"bytes":9223372036854775808})", "json: bytes"},
      {R"({"share":"true"})", "json: share"},
      {R"({"pay":1})", "json: pay"},
      {R"({"names":"a.com"})", "json: names"},
      {R"({"names":[1]})", "json: names"},
      {R"({"entrances":[{"jc":"4"}]})", "json: jc"},
      {R"({"entrances":{}})", "json: entrances"},
      {R"({"events":[7]})", "json: events"},
      {"{\"userId\":\"\xff\"}", "json: syntax"},
  };
  for (const auto& c : cases) {
    auto p = decodeProfile(c.doc);
    EXPECT_FALSE(p.ok()) << c.doc;
    EXPECT_EQ(p.err.message(), c.error) << c.doc;
  }
  // Extreme but well-typed values are fine.
  auto p = decodeProfile(R"({"bytes":-9223372036854775808,"until":1e300,"jc":9223372036854775807})");
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p->Bytes, INT64_MIN);
  EXPECT_EQ(p->Obf.Jc, INT64_MAX);
}

TEST(ProfileStore, SaveThenLoadReplacesTheApiBase) {
  testing_support::TempDir dir;
  auto p = fullProfile();
  ASSERT_FALSE(saveProfile(dir.path(), p));
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  EXPECT_EQ(loaded->API, settings().apiBase());
  EXPECT_EQ(loaded->UserID, "u1");
  auto raw = os::readFile(dir.file("session.json"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, *encodeProfile(p));  // no trailing line feed
#ifndef _WIN32
  auto perms = std::filesystem::status(dir.file("session.json")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(ProfileStore, LoadReportsMissingAndMalformedFilesWithoutTouchingThem) {
  testing_support::TempDir dir;
  EXPECT_FALSE(Load(dir.path()).ok());
  EXPECT_FALSE(os::fileExists(dir.file("session.json")));
  ASSERT_FALSE(os::writeFileWhole(dir.file("session.json"), R"({"userId":)"));
  auto p = Load(dir.path());
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(*os::readFile(dir.file("session.json")), R"({"userId":)");
}

TEST(InstallId, MadeOnceAsHexAndKept) {
  testing_support::TempDir dir;
  EXPECT_EQ(savedInstallID(dir.path()), "");
  auto id = installID(dir.path());
  ASSERT_TRUE(id.ok()) << id.err.message();
  ASSERT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*os::readFile(dir.file("install.id")), *id);
  EXPECT_EQ(*installID(dir.path()), *id);
  EXPECT_NE(*installID(testing_support::TempDir().path()), *id);
}

TEST(InstallId, AnyNonBlankContentIsUsedTrimmed) {
  testing_support::TempDir dir;
  ASSERT_FALSE(os::writeFileWhole(dir.file("install.id"), "  not-hex id\r\n"));
  EXPECT_EQ(savedInstallID(dir.path()), "not-hex id");
  EXPECT_EQ(*installID(dir.path()), "not-hex id");
  ASSERT_FALSE(os::writeFileWhole(dir.file("install.id"), " \n\t"));
  auto fresh = installID(dir.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 32u);
}

TEST(InstallId, WriteFailureStillReturnsTheId) {
  testing_support::TempDir dir;
  auto id = installID(dir.file("missing/sub"));
  EXPECT_FALSE(id.ok());
  EXPECT_EQ(id->size(), 32u);
}

TEST(Names, KeepAndNormalise) {
  struct Case {
    const char* in;
    bool kept;
    const char* norm;
  };
  const Case cases[] = {
      {"", false, ""},          {"  \t", false, ""},          {".", false, ""},
      {" Example.COM. ", true, "example.com"}, {"a..", true, "a."}, {"x", true, "x"},
      // Unicode's white space and case, not only ASCII's.
      {"\u00a0\u3000", false, ""},  {"ДОМЕН.РФ.", true, "домен.рф"}, {"\u3000Ёлки.Рус\u00a0", true, "ёлки.рус"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepName(c.in), c.kept) << c.in;
    EXPECT_EQ(normalName(c.in), c.norm) << c.in;
  }
}

TEST(Texts, ByteText) {
  const std::pair<int64_t, const char*> cases[] = {
      {999999999, "999 МБ"}, {1000000000, "1 ГБ"}, {1050000000, "1 ГБ"}, {1990000000, "1.9 ГБ"},
      {999999, "0 МБ"},      {-7, "0 МБ"},         {25000000000, "25 ГБ"},
  };
  for (auto [b, want] : cases) EXPECT_EQ(byteText(b), want) << b;
}

TEST(Texts, OfferText) {
  struct Case {
    int64_t days, bytes;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, "Поделитесь и получите 1 день за каждого друга"},
      {11, 0, "Поделитесь и получите 11 дней за каждого друга"},
      {22, 0, "Поделитесь и получите 22 дня за каждого друга"},
      {112, 0, "Поделитесь и получите 112 дней за каждого друга"},
      {101, 0, "Поделитесь и получите 101 день за каждого друга"},
      {5, 0, "Поделитесь и получите 5 дней за каждого друга"},
      {0, 5000000000, "Поделитесь и получите 5 ГБ за каждого друга"},
      {3, 1500000000, "Поделитесь и получите 3 дня и 1.5 ГБ за каждого друга"},
      {0, 0, "Поделитесь с друзьями"},
      {-3, -1, "Поделитесь с друзьями"},
  };
  for (const auto& c : cases) EXPECT_EQ(offerText(c.days, c.bytes), c.want) << c.days << " " << c.bytes;
}

TEST_F(ClockFixture, DayTextDropsTheFractionTowardZero) {
  EXPECT_EQ(dayText(kMarch5), "05.03.2026");
  EXPECT_EQ(dayText(kMarch5 + 0.99), "05.03.2026");
  EXPECT_EQ(dayText(kMarch5 - 0.5), "04.03.2026");
  EXPECT_EQ(dayText(-0.5), "01.01.1970");  // toward zero, not down
  EXPECT_EQ(dayText(-86400.5), "31.12.1969");
}

TEST_F(ClockFixture, ViewStates) {
  Profile p;
  auto v = viewOf(p);
  EXPECT_EQ(v.State, "ready");
  EXPECT_EQ(v.Title, "Кварнел");
  EXPECT_EQ(v.Detail, "");

  p.Until = now;
  v = viewOf(p);
  EXPECT_EQ(v.State, "expired");
  EXPECT_EQ(v.Detail, "Доступ кончился");

  p.Until = now + 86400 * 2.5;
  p.Pay = true;
  p.CardLast4 = "4242";
  p.CardBrand = "mir";
  v = viewOf(p);
  EXPECT_EQ(v.State, "ready");
  EXPECT_EQ(v.Detail, "Подписка активна до 07.03.2026");
  EXPECT_TRUE(v.Pay);
  EXPECT_EQ(v.CardLast4, "4242");
  EXPECT_EQ(v.CardBrand, "mir");
  EXPECT_EQ(v.Until, p.Until);

  now += 0.9;  // a fraction of a second does not count
  p.Until = kMarch5 + 0.5;
  EXPECT_EQ(viewOf(p).State, "ready");
}

TEST_F(ClockFixture, ShareOffWipesShareOfferCodeAndRedeem) {
  Profile p;
  p.Referral = "CODE";
  p.Message = "Приходите";
  p.CanRedeem = p.CanOrg = true;
  p.OwnerDays = 3;
  auto v = viewOf(p);
  EXPECT_EQ(v.Share, "");
  EXPECT_EQ(v.Offer, "");
  EXPECT_EQ(v.Code, "");
  EXPECT_FALSE(v.CanRedeem);

  p.Share = true;
  p.CanRedeem = false;
  v = viewOf(p);
  EXPECT_EQ(v.Share, "Приходите");
  EXPECT_EQ(v.Offer, "Поделитесь и получите 3 дня за каждого друга");
  EXPECT_EQ(v.Code, "CODE");
  EXPECT_TRUE(v.CanRedeem);  // an organisation's code still may be entered
}

TEST(Texts, ShareTextForms) {
  Profile p;
  p.Share = true;
  EXPECT_EQ(shareText(p), "");
  p.Message = "\u00a0\u3000 \n";  // blank in Unicode's sense too: nothing invisible to copy
  p.Referral = "K7Q";
  const auto& s = settings();
  EXPECT_EQ(shareText(p), "Mac: " + s.siteURL + "/Ormesk.dmg\nWindows: " + s.siteURL +
                              "/Ormesk-windows-amd64.exe\niPhone: " + s.iphoneURL + "\nAndroid: " + s.androidURL +
                              "\nКод: K7Q");
  p.Message = "  своё слово \n";
  EXPECT_EQ(shareText(p), "своё слово");
  p.Share = false;
  EXPECT_EQ(shareText(p), "");
}

TEST_F(ClockFixture, DownShowsTheRefusalText) {
  auto v = down();
  EXPECT_EQ(v.State, "down");
  EXPECT_EQ(v.Title, "Кварнел");
  EXPECT_EQ(v.Detail, "Вход не ответил");
  setRefusal("Аккаунт заблокирован");
  EXPECT_EQ(Refusal(), "Аккаунт заблокирован");
  v = down();
  EXPECT_EQ(v.Detail, "Аккаунт заблокирован");
  EXPECT_EQ(v.Until, 0);
  EXPECT_FALSE(v.Pay);
}

TEST(Texts, DayTextUsesTheSystemLocalZoneByDefault) {
  // Whatever the zone, a date is dd.mm.yyyy and midday UTC stays within a day of it.
  auto t = dayText(kMarch5 + 43200);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_TRUE(t == "05.03.2026" || t == "04.03.2026" || t == "06.03.2026") << t;
  EXPECT_EQ(dayText(-1e300).size(), 10u);
  EXPECT_EQ(dayText(1e300).size(), 10u);
}

TEST(Refusal, ErrorMessage) {
  EXPECT_EQ((refusedError{429, "x"}).error().message(), "refused 429");
}

}  // namespace
}  // namespace client
