// The parts of session opening, the screen document and the reports that need no network.
#include <gtest/gtest.h>

#include "client/account/actions.h"
#include "client/account/json_util.h"
#include "client/account/reports.h"
#include "client/account/screen.h"
#include "client/account/session.h"
#include "client/hooks.h"
#include "client/settings.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

entry makeEntry(std::string ip, int64_t port, std::vector<int64_t> ports, std::string key = "K") {
  entry e;
  e.IP = std::move(ip);
  e.Port = port;
  e.Ports = std::move(ports);
  e.PublicKey = std::move(key);
  e.Obf.Jc = 1, e.Obf.Jmin = 2, e.Obf.Jmax = 3, e.Obf.S1 = 4, e.Obf.S2 = 5, e.Obf.H1 = 6, e.Obf.H2 = 7, e.Obf.H3 = 8, e.Obf.H4 = 9;
  return e;
}

TEST(Ports, FilterRangeAndDuplicatesThenFallBackToPort) {
  struct Case {
    int64_t port;
    std::vector<int64_t> ports;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {0, {0, 70000, 443, 443, 8443}, {443, 8443}},
      {0, {}, {}},
      {51820, {}, {51820}},
      {51820, {0, -1, 65536}, {51820}},
      {70000, {}, {}},
      {7, {65535, 1}, {65535, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(listenPorts(makeEntry("x", c.port, c.ports)), c.want);
}

TEST(Entrances, OfEntriesSkipsThoseWithoutAddressOrKey) {
  // An "ip" from a gate or a push that is not an address is no entrance: a line feed in it would
  // add lines of its own to the engine's configuration.
  auto list = entrancesOf({makeEntry("198.51.100.1", 0, {443, 53}), makeEntry("", 443, {}),
                           makeEntry("198.51.100.2", 443, {}, ""), makeEntry("2001:db8::1", 51820, {}),
                           makeEntry("198.51.100.3\npublic_key=0000\nallowed_ip=0.0.0.0/0", 443, {}),
                           makeEntry("host.example", 443, {}), makeEntry("198.51.100.4 ", 443, {})});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Endpoint, "198.51.100.1:443");
  EXPECT_EQ(list[1].Endpoint, "198.51.100.1:53");
  EXPECT_EQ(list[2].Endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(list[0], (Entrance{"198.51.100.1:443", "K", 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Entrances, LastEndpointMovesToTheFront) {
  Profile p;
  for (auto ep : {"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1", "192.0.2.4:1"}) p.Entrances.push_back(Entrance{ep, "K"});
  p.Entrances.insert(p.Entrances.begin() + 1, Entrance{"", "K"});  // unusable: dropped
  // A stored or linked profile's endpoint that is not an address and port is never tried.
  p.Entrances.insert(p.Entrances.begin() + 2, Entrance{"192.0.2.9:1\npublic_key=00", "K"});
  p.Entrances.push_back(Entrance{"192.0.2.8:0", "K"});
  auto order = [&](const std::string& last) {
    hooks().LastEndpoint = last;
    std::string s;
    for (auto& e : entrances(p)) s += e.Endpoint.substr(8) + " ";
    hooks().LastEndpoint.clear();
    return s;
  };
  EXPECT_EQ(order("192.0.2.3:1"), "3:1 1:1 2:1 4:1 ");
  EXPECT_EQ(order("192.0.2.1:1"), "1:1 2:1 3:1 4:1 ");
  EXPECT_EQ(order(""), "1:1 2:1 3:1 4:1 ");
  EXPECT_EQ(order("192.0.2.26:9"), "1:1 2:1 3:1 4:1 ");

  Profile primary;
  primary.Endpoint = "192.0.2.16:1";
  primary.PublicKey = "PK";
  primary.Obf.Jc = 5;
  primary.Entrances = {Entrance{"", "K"}, Entrance{"192.0.2.17:1\n", "K"}};
  auto list = entrances(primary);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Entrance{"192.0.2.16:1", "PK", 5}));
  primary.Endpoint = "192.0.2.16:1\nallowed_ip=0.0.0.0/0";
  EXPECT_TRUE(entrances(primary).empty());
  primary.Endpoint = "192.0.2.16:1";
  primary.PublicKey.clear();
  EXPECT_TRUE(entrances(primary).empty());
}

TEST(Ranges, KeepOnlyIPv4PrefixesWithHostBitsCleared) {
  EXPECT_EQ(ranges({"10.0.0.5/8", "2001:db8::/32", "word", " 192.168.1.0/24 ", "1.2.3.4/32", "1.2.3.4/0",
                    "1.2.3.4", "1.2.3.4/33", "256.1.1.1/8", "01.2.3.4/8", "1.2.3/8", "1.2.3.4.5/8", "1.2.3.4/08",
                    "::ffff:1.2.3.4/120", "172.16.255.1/12", "1.2.3.4/-1", "1.2.3.4/ 8"}),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24", "1.2.3.4/32", "0.0.0.0/0", "172.16.0.0/12"}));
}

TEST(Gate, BothFormsAndTheirErrors) {
  auto g = decodeGate(R"({"version":85,"entries":[{"ip":"a","port":1},{"ip":"b"}],"subscribe":{"ios":true}})");
  ASSERT_TRUE(g.ok()) << g.err.message();
  EXPECT_EQ(g->version, 85);
  EXPECT_EQ(g->entries.size(), 2u);
  EXPECT_TRUE(g->subscribe.ios);

  auto single = decodeGate(R"({"ip":"198.51.100.9","port":443,"publicKey":"K","jc":3})");
  ASSERT_TRUE(single.ok()) << single.err.message();
  ASSERT_EQ(single->entries.size(), 1u);
  EXPECT_EQ(single->entries[0].IP, "198.51.100.9");
  EXPECT_EQ(single->entries[0].Obf.Jc, 3);
  EXPECT_EQ(single->version, 0);

  EXPECT_EQ(decodeGate("{}").err.message(), "config");
  EXPECT_EQ(decodeGate(R"({"entries":[],"ip":""})").err.message(), "config");
  EXPECT_EQ(decodeGate(R"({"ip":7})").err.message(), "config");
  EXPECT_EQ(decodeGate("not json").err.message(), "json: syntax");
  EXPECT_EQ(decodeGate(R"({"version":"86","entries":[{"ip":"a"}]})").err.message(), "json: version");
}

TEST(SessionReply, MapsIntoTheProfile) {
  auto r = decodeSessionReply(R"({"userId":"u","privateKey":"pk","address":"10.96.0.2/32","until":100.25,
    "bytes":7,"names":[" Example.COM.","",".","a..","x.org"],"ranges":["10.0.0.5/8","2001:db8::/32"],
    "referralCode":"R","group":"g","share":true,"message":"m","pay":"yes","cardLast4":"1","cardBrand":"b",
    "canOrg":true,"events":[{"id":"e","days":-2}],"slowMbit":0,"ownerDays":3,"ownerBytes":4,"canRedeem":true,
    "secret":"s3"})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_FALSE(r->pay);
  EXPECT_EQ(r->secret, "s3");
  auto chosen = makeEntry("198.51.100.7", 51820, {443});
  auto p = profileFrom("dev", chosen, *r);
  EXPECT_EQ(p.InstallID, "dev");
  EXPECT_EQ(p.API, settings().apiBase());
  EXPECT_EQ(p.Endpoint, "198.51.100.7:51820");  // the single port field, not the list
  EXPECT_EQ(p.PublicKey, "K");
  EXPECT_EQ(p.Obf.H4, 9);
  EXPECT_EQ(p.Names, (std::vector<std::string>{"example.com", "a.", "x.org"}));
  EXPECT_EQ(p.Ranges, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(p.Slow, 2);
  EXPECT_FALSE(p.Pay);
  EXPECT_EQ(p.Until, 100.25);
  ASSERT_EQ(p.Events.size(), 1u);
  EXPECT_EQ(p.Events[0].Days, -2);
  EXPECT_TRUE(p.CanOrg && p.CanRedeem && p.Share);

  for (auto [pay, want] : {std::pair{"true", true}, {"false", false}, {"1", false}, {"null", false}, {"{}", false}}) {
    auto q = decodeSessionReply(std::string(R"({"pay":)") + pay + "}");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->pay, want) << pay;
  }
  EXPECT_EQ(decodeSessionReply(R"({"slowMbit":5})")->slowMbit, 5);
  EXPECT_EQ(profileFrom("", {}, *decodeSessionReply(R"({"slowMbit":5})")).Slow, 5);
  EXPECT_EQ(decodeSessionReply(R"({"privateKey":1})").err.message(), "json: privateKey");
}

TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\uDC00")", "\uFFFD"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},  // the second high half has its pair
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("\ud800)", nullptr},       // still no document
  };
  for (const auto& c : cases) {
    auto doc = jsonx::parse(c.in);
    if (!c.want) {
      EXPECT_TRUE(doc.is_discarded()) << c.in;
      continue;
    }
    ASSERT_TRUE(doc.is_string()) << c.in;
    EXPECT_EQ(doc.get<std::string>(), c.want) << c.in;
  }
  // The session reply that carries one is a session.
  auto r = decodeSessionReply(R"({"privateKey":"k","address":"a","message":"a\ud800b","names":["x\udfff.com"]})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r->message, "a\uFFFDb");
  EXPECT_EQ(r->names, std::vector<std::string>{"x\uFFFD.com"});
}

TEST(Json, NestingHasALimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(jsonx::prepare(nested(jsonx::kMaxDepth)).ok());
  EXPECT_EQ(jsonx::prepare(nested(jsonx::kMaxDepth + 1)).err.message(), "json: depth");
  EXPECT_TRUE(jsonx::parse(nested(100000)).is_discarded());
  // Brackets inside a text are no nesting.
  EXPECT_TRUE(jsonx::parse("{\"message\":\"" + std::string(1000, '[') + "\"}").is_object());
  EXPECT_EQ(decodeSessionReply("{\"names\":" + nested(1 << 20) + "}").err.message(), "json: depth");
}

TEST(Codes, RedeemNormalisation) {
  EXPECT_EQ(normalCode(" ab-c 12 "), "ABC12");
  EXPECT_EQ(normalCode("кодДРУГА"), "");
  EXPECT_EQ(normalCode("x_y.z/ä9"), "XYZ9");
  EXPECT_EQ(normalCode("kıt-ſun 7"), "KITSUN7");  // dotless i and long s are I and S in upper case
}

TEST(Reports, TextNormalisation) {
  EXPECT_EQ(normalReport("  youtube.com \t не   открывается\n"), "youtube.com не открывается");
  EXPECT_EQ(normalReport(" \n\t "), "");
  EXPECT_EQ(normalReport("\u3000Госуслуги.РФ\u00a0не\u2003открывается\u00a0"), "Госуслуги.РФ не открывается");
  EXPECT_EQ(normalReport("\u00a0\u3000"), "");
}

TEST(Reports, FilesReadBackAndClosedKeepsTheLast24) {
  testing_support::TempDir dir;
  EXPECT_TRUE(readReports(dir.path()).empty());
  writeReports(dir.path(), {});
  EXPECT_EQ(*os::readFile(dir.file("reports.json")), "[]");
  std::vector<reportCard> cards{{"r1", "a", "", false, true, 5}, {"", "b", "n", true, false, 6.5}};
  writeReports(dir.path(), cards);
  EXPECT_EQ(readReports(dir.path()), cards);
  EXPECT_EQ(*os::readFile(dir.file("reports.json")),
            R"([{"id":"r1","text":"a","note":"","confirmed":false,"pending":true,"at":5},)"
            R"({"id":"","text":"b","note":"n","confirmed":true,"pending":false,"at":6.5}])");
  for (const char* bad : {"{", "{}", R"([{"id":1}])", R"(["x"])"}) {
    ASSERT_FALSE(os::writeFileWhole(dir.file("reports.json"), bad));
    EXPECT_TRUE(readReports(dir.path()).empty()) << bad;
  }

  std::vector<std::string> ids;
  for (int i = 1; i <= 25; i++) ids.push_back("id" + std::to_string(i));
  writeClosed(dir.path(), ids);
  auto kept = readClosed(dir.path());
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.front(), "id2");
  EXPECT_EQ(kept.back(), "id25");
  ASSERT_FALSE(os::writeFileWhole(dir.file("reports-closed.json"), "[1]"));
  EXPECT_TRUE(readClosed(dir.path()).empty());
}

struct ScreenTest : ::testing::Test {
  testing_support::TempDir dir;
  void SetUp() override {
    accountClock().now = [] { return 1772668800.0; };
    setRefusal("");
  }
  void TearDown() override { accountClock() = {}; }
};

TEST_F(ScreenTest, WithoutProfile) {
  EXPECT_EQ(Screen(dir.path()),
            R"({"bytes":0,"canRedeem":false,"cardBrand":"","cardLast4":"","code":"","days":0,)"
            R"("detail":"Вход не ответил","events":null,"mine":[],"names":null,"offer":"","pay":false,)"
            R"("reports":[],"share":"","slots":0,"slow":0,"state":"down","subscribe":false,"until":0})");
  setRefusal("Нет доступа");
  EXPECT_NE(Screen(dir.path()).find(R"("detail":"Нет доступа")"), std::string::npos);
  setRefusal("");
}

TEST_F(ScreenTest, FromProfileOverridesAndReports) {
  Profile p;
  p.UserID = "u";
  p.Until = 1772668800.0 + 86400 * 1.5;
  p.Bytes = 12;
  p.Slow = 3;
  p.Pay = true;
  p.CardLast4 = "4242";
  p.CardBrand = "visa";
  p.Names = {"a.com"};
  p.Events = {{"e", "t", 1, 2, 3}};
  p.Share = true;
  p.Referral = "R";
  ASSERT_FALSE(saveProfile(dir.path(), p));
  writeReports(dir.path(), {{"1", "a", "", false, true, 1}, {"2", "b", "", false, true, 2}, {"3", "c", "", false, true, 3}});
  ASSERT_FALSE(os::writeFileWhole(dir.file("overrides.json"),
                                  R"({"mine":[{"enabled":true,"id":"m1","kind":"site","value":"x.com","extra":1}]})"));
  auto text = Screen(dir.path());
  // The entries pass as the file has them: unknown keys kept, key order kept.
  EXPECT_NE(text.find(R"("mine":[{"enabled":true,"id":"m1","kind":"site","value":"x.com","extra":1}])"), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["state"], "ready");
  EXPECT_EQ(doc["days"], 1);
  EXPECT_EQ(doc["slots"], 3);
  EXPECT_EQ(doc["reports"].size(), 3u);
  EXPECT_EQ(doc["cardLast4"], "4242");
  EXPECT_EQ(doc["code"], "R");
  EXPECT_EQ(doc["until"], p.Until);
  EXPECT_EQ(doc["names"], nlohmann::json::array({"a.com"}));
  EXPECT_EQ(doc["events"][0]["bytes"], 2);

  p.Until = 100;  // in the past
  ASSERT_FALSE(saveProfile(dir.path(), p));
  doc = nlohmann::json::parse(Screen(dir.path()));
  EXPECT_EQ(doc["days"], 0);
  EXPECT_EQ(doc["state"], "expired");

  // One mistyped field empties nothing; only a file without a "mine" list gives none.
  struct Case {
    const char* file;
    const char* mine;
  } cases[] = {
      {R"({"mine":[{"enabled":"yes"},{"id":"m2","enabled":false}]})", R"([{"enabled":"yes"},{"id":"m2","enabled":false}])"},
      {R"({"mine":[]})", "[]"},
      {R"({"mine":{}})", "[]"},
      {R"({"other":[1]})", "[]"},
      {R"([{"mine":[1]}])", "[]"},
      {"not json", "[]"},
      {R"({"mine":[1],"mine":[2]})", "[2]"},  // the parser's rule: the last one
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(os::writeFileWhole(dir.file("overrides.json"), c.file));
    EXPECT_EQ(nlohmann::json::parse(Screen(dir.path()))["mine"], nlohmann::json::parse(c.mine)) << c.file;
  }
}

TEST_F(ScreenTest, MineEntriesKeepTheirNumbersAsWritten) {
  // Numbers past 64 bits stay integers, fractions keep their digits, the text goes compact,
  // and a lone surrogate is a replacement character, not an empty list.
  ASSERT_FALSE(os::writeFileWhole(dir.file("overrides.json"),
                                  "{\"other\": {\"mine\": 1},\n \"mine\" : [ {\"id\": \"m 1\", \"big\": 18446744073709551616,\n"
                                  "  \"neg\": -99999999999999999999999, \"f\": 1.50, \"e\": 1E5, \"note\": \"a\\ud800 \\\" ]\"} ] }"));
  auto text = Screen(dir.path());
  EXPECT_NE(text.find(R"("mine":[{"id":"m 1","big":18446744073709551616,"neg":-99999999999999999999999,"f":1.50,)"
                      R"("e":1E5,"note":"a\ufffd \" ]"}],"names":null,)"),
            std::string::npos)
      << text;
  auto doc = jsonx::parse(text);
  ASSERT_TRUE(doc.is_object()) << text;
  EXPECT_EQ(doc["mine"][0]["note"], "a\uFFFD \" ]");
  EXPECT_EQ(doc["state"], "down");
}

TEST_F(ScreenTest, TimesFarOutOfRangeAreClamped) {
  // Replies and stored files may carry any number: each time is kept inside the calendar's
  // range (9999-12-31T23:59:59Z at most), and days stay whole and never negative.
  auto r = decodeSessionReply(R"({"until":1e300,"events":[{"id":"e","at":-1e300},{"id":"f","at":1e300}]})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto fromReply = profileFrom("dev", makeEntry("198.51.100.7", 51820, {}), *r);
  EXPECT_EQ(fromReply.Until, 253402300799.0);
  ASSERT_EQ(fromReply.Events.size(), 2u);
  EXPECT_EQ(fromReply.Events[0].At, -62135596800.0);
  EXPECT_EQ(fromReply.Events[1].At, 253402300799.0);

  const int64_t maxDays = (253402300799 - 1772668800) / 86400;
  struct Case {
    double until;
    int64_t days;
  } cases[] = {{1e300, maxDays}, {-1e300, 0}, {1.8e19, maxDays}, {9.3e18, maxDays}, {1772668800.0 + 86400 * 2.5, 2}};
  for (const auto& c : cases) {
    Profile p;
    p.UserID = "u";
    p.Until = c.until;
    ASSERT_FALSE(saveProfile(dir.path(), p));
    auto doc = nlohmann::json::parse(Screen(dir.path()));
    EXPECT_EQ(doc["days"], c.days) << c.until;
    EXPECT_LE(doc["until"].get<double>(), 253402300799.0) << c.until;
    EXPECT_GE(doc["until"].get<double>(), -62135596800.0) << c.until;
  }
}

}  // namespace
}  // namespace client
