// The account layer against the provider simulator over real TLS (libcurl natively, WinHTTP
// under Wine).
#include <gtest/gtest.h>

#include <chrono>

#include "client/account/actions.h"
#include "client/account/api.h"
#include "client/account/reports.h"
#include "client/account/screen.h"
#include "client/account/session.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/settings.h"
#include "os/file.h"
#include "os/http_backend.h"
#include "tests/account/provider.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

using nlohmann::json;
using testing_support::Provider;
using Clock = std::chrono::steady_clock;

struct Api : ::testing::Test {
  Provider* sim = nullptr;
  testing_support::TempDir dir;
  Settings saved = settings();
  Hooks savedHooks = hooks();

  void SetUp() override {
    sim = &Provider::get();
    setSiteURL(sim->url());
    setRefusal("");
    SetLog(dir.path());
  }
  void TearDown() override {
    settings() = saved;
    hooks() = savedHooks;
    setRefusal("");
  }
  std::string vpnLog() { return os::readFile(dir.file("vpn.log")).value; }
  std::string url(const std::string& path) { return sim->url() + path; }
  // A stored profile whose key the simulator knows.
  Profile seedProfile() {
    Profile p;
    p.UserID = "user-42";
    p.PrivateKey = "pk";
    p.Address = "10.96.0.42/32";
    p.Until = 1800000000;
    p.Bytes = 11;
    p.Pay = true;
    p.CardLast4 = "4242";
    p.CardBrand = "visa";
    p.Events = {{"old", "t", 1, 0, 1}};
    p.CanRedeem = true;
    p.CanOrg = true;
    EXPECT_FALSE(saveProfile(dir.path(), p));
    return p;
  }
  std::string sessionFile() { return os::readFile(dir.file("session.json")).value; }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- transport ----

TEST_F(Api, DoSucceedsOnlyOn200AndSendsTheUserAgent) {
  EXPECT_EQ(userAgent(), "Kvarnel-Windows/86 (amd64)");
  sim->set({{"GET /a", {{"status", 200}, {"body", "hello"}}}, {"GET /b", {{"status", 201}, {"body", "made"}}}});
  auto ok = getBytes(url("/a"));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.body, "hello");
  auto created = getBytes(url("/b"));
  EXPECT_EQ(created.err.message(), "status 201");
  ASSERT_TRUE(created.status);
  EXPECT_EQ(created.status->body, "made");
  EXPECT_EQ(sim->requests("GET", "/a")[0]["headers"]["user-agent"], "Kvarnel-Windows/86 (amd64)");
}

TEST_F(Api, DoCutsBodiesAtTheirLimits) {
  sim->set({{"GET /big", {{"size", 9 << 20}}}, {"GET /err", {{"status", 403}, {"size", 100000}}}});
  auto big = getBytes(url("/big"));
  ASSERT_TRUE(big.ok()) << big.err.message();
  EXPECT_EQ(big.body.size(), 8u << 20);
  auto err = getBytes(url("/err"));
  ASSERT_TRUE(err.status);
  EXPECT_EQ(err.status->code, 403);
  EXPECT_EQ(err.status->body.size(), 65536u);
  EXPECT_EQ(err.status->body.substr(0, 8), R"({"pad":")");
}

TEST_F(Api, DoFollowsRedirectsOnlyToHttps) {
  sim->set({{"GET /moved", {{"redirect", url("/a")}}},
            {"GET /a", {{"body", "here"}}},
            {"GET /plain", {{"redirect", "http://localhost:1/a"}}}});
  auto moved = getBytes(url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.err.message();
  EXPECT_EQ(moved.body, "here");
  auto plain = getBytes(url("/plain"));
  EXPECT_FALSE(plain.ok());
  EXPECT_FALSE(plain.status);
}

// The simulator as another host: the same server under its address instead of "localhost".
std::string elsewhere(const std::string& url, const std::string& path) {
  return "https://127.0.0.1:" + url.substr(url.rfind(':') + 1) + path;
}

TEST_F(Api, TheUsersKeyAndTheSecretNeverFollowARedirectToAnotherHost) {
  Profile p;
  p.API = url("/api/");
  p.UserID = "user-42";
  sim->set({{"POST /api/away", {{"redirect", elsewhere(sim->url(), "/api/landed")}, {"status", 307}}},
            {"GET /api/away", {{"redirect", elsewhere(sim->url(), "/api/landed")}}},
            {"POST /api/here", {{"redirect", "/api/landed"}, {"status", 307}}},
            {"GET /api/here", {{"redirect", url("/api/landed")}}},
            {"POST /api/landed", {{"body", "posted"}}},
            {"GET /api/landed", {{"body", "got"}}},
            {"POST /api/session", {{"redirect", elsewhere(sim->url(), "/api/landed")}, {"status", 307}}},
            {"GET /moved-away", {{"redirect", elsewhere(sim->url(), "/a")}}},
            {"GET /a", {{"body", "here"}}}});
  // Wine's WinHTTP cannot reach the simulator under its address (TLS to an address fails
  // there): the other host is then shown by the refusal alone, before any connection to it.
  bool reachable = getBytes(elsewhere(sim->url(), "/a")).ok();

  // Another host: refused, so nothing reaches it (a reply of status 0: none).
  EXPECT_EQ(postJSON("away", json{{"a", 1}}, p).status, 0);
  EXPECT_EQ(getJSON("away", p).status, 0);
  // The session request carries the device secret in its body: the same rule.
  auto session = postSession(jsonx::ojson{{"id", "dev-1"}, {"secret", "secret-of-the-device"}});
  EXPECT_EQ(base::text(session.error.err), "http: redirect elsewhere");
  if (reachable) {
    EXPECT_TRUE(sim->requests("POST", "/api/landed").empty());
    EXPECT_TRUE(sim->requests("GET", "/api/landed").empty());
    // A request without a key or a secret still follows a redirect to another host.
    auto moved = getBytes(url("/moved-away"));
    ASSERT_TRUE(moved.ok()) << moved.err.message();
    EXPECT_EQ(moved.body, "here");
  }

  // The same host: followed, with the key; a 307 keeps the method and the body.
  auto posted = postJSON("here", json{{"a", 2}}, p);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "posted");
  auto got = getJSON("here", p);
  EXPECT_EQ(got.body, "got");
  auto landed = sim->requests("POST", "/api/landed");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0]["headers"]["x-orm-key"], "user-42");
  EXPECT_EQ(landed[0]["body"], R"({"a":2})");
  ASSERT_EQ(sim->requests("GET", "/api/landed").size(), 1u);
  EXPECT_EQ(sim->requests("GET", "/api/landed")[0]["headers"]["x-orm-key"], "user-42");
}

TEST(RedirectRule, WhatCountsAsTheSameSite) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
    bool same;
  } cases[] = {
      {"https://Api.example/api/x?q=1", "/api/y", "https://Api.example/api/y", true},
      {"https://api.example/api/x", "y?z", "https://api.example/api/y?z", true},
      {"https://api.example/api/x", "?z", "https://api.example/api/x?z", true},
      {"https://api.example", "/y", "https://api.example/y", true},
      {"https://api.example/x", "HTTPS://API.EXAMPLE:443/y", "HTTPS://API.EXAMPLE:443/y", true},
      {"https://api.example/x", "//api.example/y", "https://api.example/y", true},
      {"https://api.example/x", "//other.example/y", "https://other.example/y", false},
      {"https://api.example/x", "https://api.example:8443/y", "https://api.example:8443/y", false},
      {"https://api.example/x", "http://api.example/y", "http://api.example/y", false},
      {"https://api.example/x", "https://api.example.evil/y", "https://api.example.evil/y", false},
      {"https://api.example/x", "https://api.example@evil.example/y", "https://api.example@evil.example/y", false},
      {"https://api.example/x", "https://evil.example/?https://api.example/", "https://evil.example/?https://api.example/", false},
      {"https://[::1]:8443/x", "https://[::1]:8443/y", "https://[::1]:8443/y", true},
      {"https://[::1]:8443/x", "https://[::2]:8443/y", "https://[::2]:8443/y", false},
  };
  for (auto& c : cases) {
    std::string r = os::resolveRedirect(c.base, c.location);
    EXPECT_EQ(r, c.resolved) << c.base << " + " << c.location;
    EXPECT_EQ(os::sameSite(c.base, r), c.same) << c.base << " -> " << r;
  }
}

TEST_F(Api, DoGivesUpAfter15Seconds) {
  sim->set({{"GET /slow", {{"stall", 60}, {"body", "late"}}}});
  auto t = Clock::now();
  auto r = getBytes(url("/slow"));
  double took = secondsSince(t);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.status);
  EXPECT_GE(took, 14.0);
  EXPECT_LT(took, 45.0) << "the 15 s limit did not hold";
}

TEST_F(Api, JsonSendersGiveStatusAndBodyAndNeverAnError) {
  Profile p;
  p.API = url("/api/");
  p.UserID = "user-42";
  sim->set({{"POST /api/x", {{"status", 500}, {"body", "broken"}}}});
  auto r = postJSON("x", json{{"a", 1}}, p);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "broken");
  auto got = getJSON("reports", p);
  EXPECT_EQ(got.status, 200);
  auto sent = sim->requests("POST", "/api/x")[0];
  EXPECT_EQ(sent["body"], R"({"a":1})");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["headers"]["x-orm-key"], "user-42");
  auto listed = sim->requests("GET", "/api/reports")[0];
  EXPECT_EQ(listed["headers"]["x-orm-key"], "user-42");
  EXPECT_FALSE(listed["headers"].contains("content-type"));

  p.API = "https://localhost:1/api/";  // nothing listens there
  auto none = postJSON("x", json::object(), p);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.body, "");
}

TEST_F(Api, JsonSendersGiveUpAfter12Seconds) {
  Profile p;
  p.API = url("/api/");
  p.UserID = "user-42";
  sim->set({{"POST /api/pay", {{"trickle", {1, 1}}, {"body", std::string(100, 'x')}}}});
  auto t = Clock::now();
  auto r = postJSON("pay", json::object(), p);
  double took = secondsSince(t);
  // The reply came; its body is cut where the limit struck.
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), 100u);
  EXPECT_EQ(r.body, std::string(r.body.size(), 'x'));
  EXPECT_GE(took, 11.0);
  EXPECT_LT(took, 40.0) << "the 12 s limit did not hold";
}

TEST_F(Api, OneCallIsOneAttempt) {
  // A connection that dies after the provider read the request must not carry a second copy of
  // it: the provider may have acted on the first (a session, a redeem, a payment).
  Profile p;
  p.API = url("/api/");
  p.UserID = "user-42";
  for (const char* how : {"close", "reset"}) {
    SCOPED_TRACE(how);
    sim->reset();
    auto dies = json::array({json{{how, true}}, json{{"none", true}}});
    sim->set({{"POST /api/session", dies}, {"GET /gate", dies}, {"POST /api/referral", dies}});
    // Each call follows a good one, whose connection a reusing transport would take again.
    auto warm = [&] { ASSERT_TRUE(getBytes(url("/config.json")).ok()); };
    warm();
    os::HttpRequest post;
    post.method = "POST";
    post.url = url("/api/session");
    post.body = "{}";
    auto session = doRequest(post);
    EXPECT_TRUE(session.err);
    EXPECT_FALSE(session.status);
    EXPECT_EQ(sim->requests("POST", "/api/session").size(), 1u);
    warm();
    EXPECT_TRUE(getBytes(url("/gate")).err);
    EXPECT_EQ(sim->requests("GET", "/gate").size(), 1u);
    warm();
    EXPECT_EQ(postJSON("referral", json{{"code", "FRIEND1"}}, p).status, 0);
    EXPECT_EQ(sim->requests("POST", "/api/referral").size(), 1u);
  }
}

TEST_F(Api, HeaderValuesWithControlCharactersAreNeverSent) {
  // A user id from a reply or a stored profile must not add headers of its own or be cut short.
  Profile p;
  p.API = url("/api/");
  for (std::string bad : {std::string("user-42\r\nX-Evil: 1"), std::string("user-42\nX-Evil: 1"),
                          std::string("user-42\0tail", 12), std::string("user-42\x7f")}) {
    p.UserID = bad;
    auto r = postJSON("referral", json{{"code", "FRIEND1"}}, p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(getJSON("reports", p).status, 0);
  }
  os::HttpRequest req;
  req.url = url("/a");
  req.headers.emplace_back("X-Note", "a\rb");
  auto r = doRequest(req);
  EXPECT_EQ(r.err.message(), "http: header");
  req.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(doRequest(req).err.message(), "http: header");
  EXPECT_TRUE(sim->log().empty()) << sim->log().dump();
  // Ordinary values, a tab among them, still go out.
  req.headers = {{"X-Note", "a b\tc"}};
  EXPECT_TRUE(doRequest(req).status);
  EXPECT_EQ(sim->requests("GET", "/a").size(), 1u);
}

TEST_F(Api, ABrokenBodyKeepsTheStatusAndWhatArrived) {
  Profile p;
  p.API = url("/api/");
  p.UserID = "user-42";
  std::string body = R"({"id":"r7","slots":2})";
  sim->set({{"POST /api/x", {{"status", 200}, {"body", body}, {"resetAfter", 6}}},
            {"POST /api/y", {{"status", 429}, {"body", "limit reached"}, {"resetAfter", 5}}},
            {"GET /err", {{"status", 403}, {"body", "refused for good"}, {"resetAfter", 7}}},
            {"GET /ok", {{"status", 200}, {"body", "whole"}, {"resetAfter", 2}}},
            {"POST /api/netlog", {{"status", 200}, {"body", "accepted"}, {"resetAfter", 3}}}});
  auto x = postJSON("x", json::object(), p);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, body.substr(0, x.body.size()));
  auto y = postJSON("y", json::object(), p);
  EXPECT_EQ(y.status, 429);
  EXPECT_EQ(y.body, std::string("limit").substr(0, y.body.size()));
  // `do`: any other status is still that status with the body so far; a 200 whose body broke
  // is no answer.
  auto err = getBytes(url("/err"));
  ASSERT_TRUE(err.status) << err.err.message();
  EXPECT_EQ(err.status->code, 403);
  EXPECT_EQ(err.status->body, std::string("refused").substr(0, err.status->body.size()));
  auto ok = getBytes(url("/ok"));
  EXPECT_TRUE(ok.err);
  EXPECT_FALSE(ok.status);
  EXPECT_EQ(hooks().sendNetlog("{}"), 200);

  // A report the provider took while its reply stalls after the headers is kept as sent.
  seedProfile();
  sim->set({{"POST /api/reports", {{"status", 200}, {"body", body}, {"stall", 30}}},
            {"POST /api/netlog", {{"status", 200}, {"body", "accepted"}, {"stall", 30}}}});
  EXPECT_EQ(SubmitReport(dir.path(), "a.com"), R"({"ok":true,"slots":0})");
  auto cards = readReports(dir.path());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].Pending);
  EXPECT_EQ(cards[0].Text, "a.com");
  EXPECT_EQ(hooks().sendNetlog("{}"), 200);
}

TEST_F(Api, TwoDifferentContentLengthsAreNoReply) {
  // Which length is meant decides where this reply ends and the next text begins: none is taken.
  auto raw = [](const char* lengths, const char* body = "{\"a\":1}xx") {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") + lengths + "\r\n" + body;
  };
  sim->set({{"GET /two", {{"raw", raw("Content-Length: 7\r\nContent-Length: 9\r\n")}}},
            {"GET /list", {{"raw", raw("Content-Length: 7, 9\r\n")}}},
            {"GET /same", {{"raw", raw("Content-Length: 7\r\nContent-Length: 7\r\n", "{\"a\":1}")}}}});
  for (const char* path : {"/two", "/list"}) {
    auto r = getBytes(url(path));
    EXPECT_TRUE(r.err) << path;
    EXPECT_FALSE(r.status) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  auto same = getBytes(url("/same"));
  ASSERT_TRUE(same.ok()) << same.err.message();
  EXPECT_EQ(same.body, R"({"a":1})");
}

TEST_F(Api, ProbeCountsAnyReplyAndNoReplyAsUnreachable) {
  EXPECT_TRUE(hooks().probe(url("/probe/ok")));
  EXPECT_TRUE(hooks().probe(url("/probe/redirect")));  // not followed: elsewhere.example never resolves
  EXPECT_TRUE(hooks().probe(url("/probe/error")));
  sim->set({{"GET /stalled-body", {{"stall", 30}, {"body", "x"}}}, {"GET /reset", {{"reset", true}}}});
  EXPECT_TRUE(hooks().probe(url("/stalled-body")));  // the headers are the answer
  EXPECT_FALSE(hooks().probe(url("/reset")));
  EXPECT_FALSE(hooks().probe("https://localhost:1/"));
  EXPECT_EQ(sim->requests("GET", "/probe/ok")[0]["headers"]["user-agent"], "Mozilla/5.0");
}

TEST_F(Api, ProbeGivesUpAfter5Seconds) {
#ifdef _WIN32
  // Measured: Wine's WinHTTP waits for a reply's headers past every limit (receive, receive
  // response, and a handle closed from another thread); the body-read limits do hold there.
  GTEST_SKIP() << "Wine does not end a wait for headers at its limit";
#endif
  sim->set({{"GET /slow", {{"delay", 30}}}});
  auto t = Clock::now();
  EXPECT_FALSE(hooks().probe(url("/slow")));
  double took = secondsSince(t);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 30.0) << "the 5 s limit did not hold";
}

TEST_F(Api, NetlogPostsAndReturnsTheStatus) {
  EXPECT_EQ(settings().netlogURL, url("/api/netlog"));
  EXPECT_EQ(hooks().sendNetlog(R"({"verdict":"whitelist"})"), 200);
  auto sent = sim->requests("POST", "/api/netlog")[0];
  EXPECT_EQ(sent["body"], R"({"verdict":"whitelist"})");
  EXPECT_EQ(sent["headers"]["user-agent"], "Kvarnel");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  sim->set({{"POST /api/netlog", json::array({json{{"status", 503}, {"size", 5 << 20}}, json{{"reset", true}}})}});
  EXPECT_EQ(hooks().sendNetlog("{}"), 503);
  EXPECT_EQ(hooks().sendNetlog("{}"), 0);
}

TEST_F(Api, EchoAsksTheListAndKeepsOnlyPublicAddresses) {
  settings().echoURLs = {url("/api/v0/ip")};
  // The headers name the portal's own site, whatever host the echo is asked on.
  settings().echoOrigin = "https://portal.example";
  settings().echoReferer = "https://portal.example/internet/";
  EXPECT_EQ(hooks().echo(), "203.0.113.77");
  auto sent = sim->requests("GET", "/api/v0/ip")[0];
  EXPECT_EQ(sent["headers"]["origin"], "https://portal.example");
  EXPECT_EQ(sent["headers"]["referer"], "https://portal.example/internet/");
  for (const char* bad : {"10.1.2.3", "192.168.0.1", "127.0.0.1", "169.254.1.1", "0.0.0.0", "172.16.0.1", "2001:db8::1"}) {
    sim->state({{"echo", bad}});
    EXPECT_EQ(hooks().echo(), "") << bad;
  }
  sim->set({{"GET /api/v0/ip", {{"status", 404}, {"body", " 198.51.100.3 "}}}});
  EXPECT_EQ(hooks().echo(), "198.51.100.3");
}

// ---- session opening ----

TEST_F(Api, PrepareOpensTheSessionAndStoresTheProfile) {
  std::string saved;
  hooks().DeviceID = [] { return "w-0123"; };
  hooks().LoadSecret = [] { return base::Result<std::string>(std::string("old-secret")); };
  hooks().SaveSecret = [&](const std::string& s) {
    saved = s;
    return base::Error();
  };
  json reply = json::parse(R"({"userId":"user-42","privateKey":"pk","address":"10.96.0.42/32","slowMbit":0,
    "pay":true,"names":[" Example.COM.","",".","youtube.com"],"ranges":["10.0.0.5/8","2001:db8::/32"],
    "until":1900000000,"secret":"new-secret"})");
  sim->state({{"session", reply}});
  auto r = Prepare(dir.path());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.view.State, "ready");
  EXPECT_EQ(saved, "new-secret");
  auto sent = sim->requests("POST", "/api/session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"id":"w-0123","secret":"old-secret"})");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");

  auto p = Load(dir.path());
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p->InstallID, "w-0123");
  EXPECT_EQ(p->Endpoint, "198.51.100.10:51820");
  EXPECT_EQ(p->Obf.Jc, 4);
  EXPECT_EQ(p->Names, (std::vector<std::string>{"example.com", "youtube.com"}));
  EXPECT_EQ(p->Ranges, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(p->Slow, 2);
  EXPECT_TRUE(p->Pay);
  std::vector<std::string> eps;
  for (auto& e : p->Entrances) eps.push_back(e.Endpoint);
  EXPECT_EQ(eps, (std::vector<std::string>{"198.51.100.10:443", "198.51.100.10:51820", "198.51.100.20:51820"}));
  EXPECT_EQ(sessionFile().find("secret"), std::string::npos);
  EXPECT_NE(vpnLog().find("secret.saved"), std::string::npos);
}

TEST_F(Api, LoneSurrogatesInProviderTextAreReplacementCharacters) {
  // Valid JSON that a strict parser refuses: each reply is still read, the half pair as U+FFFD.
  sim->set({{"POST /api/session",
             {{"body", R"({"userId":"user-42","privateKey":"pk","address":"10.96.0.42/32","message":"a\ud800b",)"
                       R"("share":true,"until":1900000000})"}}}});
  auto r = Prepare(dir.path());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.view.State, "ready");
  EXPECT_EQ(Load(dir.path())->Message, "a\uFFFDb");

  seedProfile();
  sim->set({{"POST /api/referral", {{"body", R"({"accepted":false,"reason":"own\udc00"})"}}}});
  EXPECT_EQ(Redeem(dir.path(), "OWN1"), "Такого кода нет, проверьте буквы");
  EXPECT_NE(vpnLog().find("share.redeem accepted=false reason=own\uFFFD"), std::string::npos);

  sim->set({{"GET /api/reports",
             {{"body", R"({"items":[{"id":"r1","text":"a.com","confirmed":true,"trace":"\udbff"},)"
                       R"({"id":"r2","text":"b.com","confirmed":false,"trace":"ok"}]})"}}}});
  RefreshReports(dir.path());
  auto cards = readReports(dir.path());
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Note, "\uFFFD");
  EXPECT_EQ(cards[1].Note, "ok");
  std::vector<std::string> acked;
  for (auto& a : sim->requests("POST", "/api/reports/ack")) acked.push_back(json::parse(a["body"].get<std::string>())["id"]);
  EXPECT_EQ(acked, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(Api, PrepareWithoutHooksUsesTheInstallIdAndSendsNoSecret) {
  hooks().DeviceID = nullptr;
  hooks().LoadSecret = [] { return base::Result<std::string>(base::fail("secret")); };
  auto r = Prepare(dir.path());
  ASSERT_FALSE(r.err) << r.err.message();
  auto id = savedInstallID(dir.path());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(sim->requests("POST", "/api/session")[0]["body"], (json{{"id", id}}.dump()));
}

TEST_F(Api, GateVersionDecidesTheUpdate) {
  std::string before = R"({"userId":"keep"})";
  ASSERT_FALSE(os::writeFileWhole(dir.file("session.json"), before));
  for (int version : {86, 1000}) {
    sim->reset();
    auto gate = json::parse(R"({"entries":[{"ip":"198.51.100.1","port":1,"publicKey":"K"}]})");
    gate["version"] = version;
    sim->state({{"gate", gate}});
    auto r = Prepare(dir.path());
    EXPECT_FALSE(r.err);
    View update;
    update.State = "update";
    update.Title = "Кварнел";
    update.Detail = "Необходимо обновление";
    EXPECT_EQ(r.view, update);
    EXPECT_TRUE(sim->requests("POST", "/api/session").empty());
    EXPECT_EQ(sessionFile(), before);
  }
  sim->reset();
  auto gate = json::parse(R"({"version":85,"entries":[{"ip":"198.51.100.1","port":1,"publicKey":"K"}]})");
  sim->state({{"gate", gate}});
  EXPECT_EQ(Prepare(dir.path()).view.State, "ready");
  EXPECT_EQ(sim->requests("POST", "/api/session").size(), 1u);
}

TEST_F(Api, PrepareFailureTable) {
  struct Case {
    const char* name;
    json routes;     // simulator behaviours
    json statePatch; // simulator state
    const char* error;  // the error message; "" for any
    const char* detail;
    const char* refusal;  // the refusal text afterwards
  };
  const std::string before = R"({"userId":"keep"})";
  const Case cases[] = {
      {"gate reset", {{"GET /config.json", {{"reset", true}}}}, json::object(), "", "Вход не ответил", ""},
      {"gate 500", {{"GET /config.json", {{"status", 500}}}}, json::object(), "status 500", "Вход не ответил", ""},
      {"gate not json", {{"GET /config.json", {{"body", "<html>"}}}}, json::object(), "json: syntax", "Вход не ответил", ""},
      {"gate empty", {{"GET /config.json", {{"body", "{}"}}}}, json::object(), "config", "Вход не ответил", ""},
      {"gate oversize", {{"GET /config.json", {{"size", 9 << 20}}}}, json::object(), "json: syntax", "Вход не ответил", ""},
      {"refused 403", {{"POST /api/session", {{"status", 403}, {"json", {{"error", "  Учётка закрыта \n"}}}}}}, json::object(),
       "refused 403", "Учётка закрыта", "Учётка закрыта"},
      {"refused 429 not json", {{"POST /api/session", {{"status", 429}, {"body", "slow down"}}}}, json::object(),
       "refused 429", "Сервер отказал в учётке, напишите в поддержку", "Сервер отказал в учётке, напишите в поддержку"},
      {"session 500", {{"POST /api/session", {{"status", 500}}}}, json::object(), "status 500", "Вход не ответил", ""},
      {"session bad json", {{"POST /api/session", {{"body", "{\"userId\":"}}}}, json::object(), "json: syntax",
       "Вход не ответил", ""},
      {"session wrong type", {{"POST /api/session", {{"json", {{"privateKey", "k"}, {"address", "a"}, {"until", "soon"}}}}}},
       json::object(), "json: until", "Вход не ответил", ""},
      {"no key", {{"POST /api/session", {{"json", {{"address", "a"}}}}}}, json::object(), "session", "Вход не ответил", ""},
      {"no address", {{"POST /api/session", {{"json", {{"privateKey", "k"}}}}}}, json::object(), "session", "Вход не ответил",
       ""},
      {"session oversize", {{"POST /api/session", {{"size", 9 << 20}}}}, json::object(), "json: syntax", "Вход не ответил", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->reset();
    setRefusal("");
    ASSERT_FALSE(os::writeFileWhole(dir.file("session.json"), before));
    sim->set(c.routes);
    if (!c.statePatch.empty()) sim->state(c.statePatch);
    auto r = Prepare(dir.path());
    EXPECT_TRUE(r.err);
    if (*c.error) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    EXPECT_EQ(r.view.State, "down");
    EXPECT_EQ(r.view.Detail, c.detail);
    EXPECT_EQ(Refusal(), c.refusal);
    EXPECT_EQ(sessionFile(), before);
  }
  EXPECT_NE(vpnLog().find("session.refused http=403"), std::string::npos);
  EXPECT_NE(vpnLog().find("session.refused http=429"), std::string::npos);

  // A later failure of another kind leaves the refusal text; a success clears it.
  sim->reset();
  setRefusal("Учётка закрыта");
  sim->set({{"POST /api/session", {{"status", 502}}}});
  EXPECT_EQ(Prepare(dir.path()).view.Detail, "Учётка закрыта");
  sim->reset();
  EXPECT_EQ(Prepare(dir.path()).view.State, "ready");
  EXPECT_EQ(Refusal(), "");
}

TEST_F(Api, PrepareLocalFailures) {
  ASSERT_FALSE(os::writeFileWhole(dir.file("file"), "x"));
  auto r = Prepare(dir.file("file") + "/sub");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.view.State, "down");
  EXPECT_TRUE(sim->log().empty());

  hooks().DeviceID = nullptr;
  ASSERT_FALSE(os::makeDirs(dir.file("install.id")));  // a directory where the id file belongs
  r = Prepare(dir.path());
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.view.State, "down");
  EXPECT_TRUE(sim->log().empty());

  testing_support::TempDir other;
  ASSERT_FALSE(os::makeDirs(os::joinPath(other.path(), "session.json")));  // cannot be replaced
  hooks().DeviceID = [] { return "w-1"; };
  r = Prepare(other.path());
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.view.State, "down");
}

TEST_F(Api, SessionIsTriedEntryByEntry) {
  hooks().DeviceID = [] { return "w-1"; };
  auto gate = json::parse(R"({"version":0,"entries":[{"ip":"198.51.100.1","port":1,"publicKey":"A"},
    {"ip":"198.51.100.2","port":2,"publicKey":"B"},{"ip":"198.51.100.3","port":3,"publicKey":"C"}]})");
  sim->state({{"gate", gate}});
  // The first entry's session dies after the provider read it: the second entry is primary.
  for (const char* how : {"raw", "close", "reset"}) {
    SCOPED_TRACE(how);
    sim->reset();
    sim->state({{"gate", gate}});
    json dies = std::string(how) == "raw" ? json{{"raw", "garbage\r\n\r\n"}} : json{{how, true}};
    sim->set({{"POST /api/session", json::array({dies, json{{"none", true}}})}});
    auto r = Prepare(dir.path());
    ASSERT_FALSE(r.err) << r.err.message();
    auto p = Load(dir.path());
    EXPECT_EQ(p->Endpoint, "198.51.100.2:2");
    EXPECT_EQ(p->PublicKey, "B");
    EXPECT_EQ(p->Entrances.size(), 3u);
    EXPECT_EQ(sim->requests("POST", "/api/session").size(), 2u);
  }

  // A refusal stops the walk; a transport failure on every entry reports the last one.
  sim->reset();
  sim->state({{"gate", gate}});
  sim->set({{"POST /api/session", {{"status", 429}, {"json", {{"error", "лимит"}}}}}});
  EXPECT_EQ(Prepare(dir.path()).err.message(), "refused 429");
  EXPECT_EQ(sim->requests("POST", "/api/session").size(), 1u);
  sim->reset();
  sim->state({{"gate", gate}});
  sim->set({{"POST /api/session", {{"status", 500}}}});
  EXPECT_EQ(Prepare(dir.path()).err.message(), "status 500");
  EXPECT_EQ(sim->requests("POST", "/api/session").size(), 3u);
}

TEST_F(Api, SingleEntryGate) {
  hooks().DeviceID = [] { return "w-1"; };
  sim->state({{"gate", json::parse(R"({"ip":"198.51.100.5","port":443,"ports":[8443],"publicKey":"S","jc":9})")}});
  ASSERT_FALSE(Prepare(dir.path()).err);
  auto p = Load(dir.path());
  EXPECT_EQ(p->Endpoint, "198.51.100.5:443");
  ASSERT_EQ(p->Entrances.size(), 1u);
  EXPECT_EQ(p->Entrances[0].Endpoint, "198.51.100.5:8443");
  EXPECT_EQ(p->Entrances[0].Obf.Jc, 9);

  // Its session dies after the provider read it: one POST, and the opening fails.
  for (const char* how : {"close", "reset"}) {
    SCOPED_TRACE(how);
    sim->reset();
    sim->state({{"gate", json::parse(R"({"ip":"198.51.100.5","port":443,"publicKey":"S"})")}});
    sim->set({{"POST /api/session", json::array({json{{how, true}}, json{{"none", true}}})}});
    testing_support::TempDir other;
    auto r = Prepare(other.path());
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.view.State, "ready");
    EXPECT_EQ(sim->requests("POST", "/api/session").size(), 1u);
  }
}

// ---- account actions ----

TEST_F(Api, RedeemMessagesAndCodeNormalisation) {
  struct Case {
    const char* code;
    const char* sent;  // nullptr: nothing is sent
    const char* answer;
  };
  const Case cases[] = {
      {" friend-1 ", "FRIEND1", "Код принят, другу начислен бонус"},
      {"org1", "ORG1", "Код принят, доступ организации подключён"},
      {"FULL1", "FULL1", "В организации нет свободных мест"},
      {"used 1", "USED1", "Код друга уже введён"},
      {"closed1", "CLOSED1", "Код друга уже введён"},
      {"own1", "OWN1", "Это ваш собственный код"},
      {"nope", "NOPE", "Такого кода нет, проверьте буквы"},
      {"кодДРУГА", nullptr, "Такого кода нет, проверьте буквы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sim->reset();
    seedProfile();
    EXPECT_EQ(Redeem(dir.path(), c.code), c.answer);
    auto sent = sim->requests("POST", "/api/referral");
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], (json{{"code", c.sent}}.dump()));
    EXPECT_EQ(sent[0]["headers"]["x-orm-key"], "user-42");
  }
  EXPECT_NE(vpnLog().find("share.redeem accepted=true reason=org"), std::string::npos);
  EXPECT_NE(vpnLog().find("share.redeem accepted=false reason=own"), std::string::npos);
}

TEST_F(Api, RedeemUpdatesTheStoredProfile) {
  seedProfile();
  ASSERT_EQ(Redeem(dir.path(), "FRIEND1"), "Код принят, другу начислен бонус");
  auto p = Load(dir.path());
  EXPECT_EQ(p->Until, 1900000000);
  EXPECT_EQ(p->Bytes, 7000000000);
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].ID, "e2");
  EXPECT_FALSE(p->CanRedeem);
  EXPECT_TRUE(p->CanOrg);

  // "until" 0 keeps the term and traffic but takes events and flags; an empty list empties the ledger.
  seedProfile();
  sim->set({{"POST /api/referral",
             {{"json", {{"accepted", true}, {"until", 0}, {"bytes", 99}, {"events", json::array()}, {"canOrg", false}}}}}});
  Redeem(dir.path(), "X");
  p = Load(dir.path());
  EXPECT_EQ(p->Until, 1800000000);
  EXPECT_EQ(p->Bytes, 11);
  EXPECT_TRUE(p->Events.empty());
  EXPECT_FALSE(p->CanOrg);
  EXPECT_TRUE(p->CanRedeem);
}

TEST_F(Api, RedeemFailuresLeaveTheProfileAlone) {
  const json failures[] = {
      {{"status", 500}},
      {{"body", "not json"}},
      {{"json", {{"accepted", "yes"}}}},
      {{"reset", true}},
      {{"size", 9 << 20}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.dump().substr(0, 60));
    sim->reset();
    seedProfile();
    std::string before = sessionFile();
    sim->set({{"POST /api/referral", f}});
    EXPECT_EQ(Redeem(dir.path(), "FRIEND1"), "Нет связи с сервером, попробуйте ещё раз");
    EXPECT_EQ(sessionFile(), before);
  }
  EXPECT_NE(vpnLog().find("share.redeem fail http=500"), std::string::npos);
  EXPECT_NE(vpnLog().find("share.redeem fail http=0"), std::string::npos);

  testing_support::TempDir empty;
  EXPECT_EQ(Redeem(empty.path(), "FRIEND1"), "Нет связи с сервером, попробуйте ещё раз");
  EXPECT_EQ(sim->requests("POST", "/api/referral").size(), 1u);  // the last case's only
}

TEST_F(Api, PayAnswersTheUrlOrEmpty) {
  seedProfile();
  EXPECT_EQ(Pay(dir.path(), 3), "https://pay.kvarnel.example/checkout?months=3");
  EXPECT_EQ(sim->requests("POST", "/api/pay")[0]["body"], R"({"months":3})");
  for (const json& f : {json{{"json", json::object()}}, json{{"status", 500}, {"json", {{"url", "x"}}}},
                        json{{"json", {{"url", 5}}}}}) {
    sim->set({{"POST /api/pay", f}});
    EXPECT_EQ(Pay(dir.path(), 1), "");
  }
  testing_support::TempDir empty;
  EXPECT_EQ(Pay(empty.path(), 1), "");
}

TEST_F(Api, DropCardChecksThePayFlag) {
  struct Case {
    json reply;
    bool removed;
  };
  const Case cases[] = {
      {{{"json", {{"pay", true}}}}, true},
      {{{"json", json::object()}}, true},
      {{{"json", {{"pay", "no"}}}}, false},
      {{{"status", 500}, {"json", {{"pay", false}}}}, false},
      {{{"body", "[]"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    sim->reset();
    seedProfile();
    std::string before = sessionFile();
    sim->set({{"POST /api/card/delete", c.reply}});
    EXPECT_EQ(DropCard(dir.path()), c.removed);
    auto p = Load(dir.path());
    if (c.removed) {
      EXPECT_FALSE(p->Pay);
      EXPECT_EQ(p->CardLast4, "");
      EXPECT_EQ(p->CardBrand, "");
      EXPECT_EQ(p->Until, 1800000000);
      auto doc = json::parse(Screen(dir.path()));
      EXPECT_EQ(doc["cardLast4"], "");
    } else {
      EXPECT_EQ(sessionFile(), before);
    }
  }
  EXPECT_EQ(sim->requests("POST", "/api/card/delete")[0]["body"], "{}");
}

// ---- reports ----

TEST_F(Api, SubmitReportsUpToTheLimit) {
  seedProfile();
  accountClock().now = [] { return 1772668800.7; };
  EXPECT_EQ(SubmitReport(dir.path(), "  youtube.com   не \t открывается "), R"({"ok":true,"slots":2})");
  EXPECT_EQ(sim->requests("POST", "/api/reports")[0]["body"], R"({"text":"youtube.com не открывается"})");
  auto cards = readReports(dir.path());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], (reportCard{"r1", "youtube.com не открывается", "", false, true, 1772668800}));
  EXPECT_EQ(SubmitReport(dir.path(), "b.com"), R"({"ok":true,"slots":1})");
  EXPECT_EQ(SubmitReport(dir.path(), "c.com"), R"({"ok":true,"slots":0})");
  auto three = readReports(dir.path());
  EXPECT_EQ(SubmitReport(dir.path(), "d.com"), R"({"ok":false,"error":"Три обращения уже отправлены"})");
  EXPECT_EQ(readReports(dir.path()), three);
  EXPECT_NE(vpnLog().find("report.limit"), std::string::npos);
  EXPECT_NE(vpnLog().find("report.queued id=r1 slots=2"), std::string::npos);
  accountClock() = {};

  EXPECT_EQ(SubmitReport(dir.path(), " \n "), R"({"ok":false,"error":"Не отправилось"})");
  sim->set({{"POST /api/reports", {{"status", 500}}}});
  EXPECT_EQ(SubmitReport(dir.path(), "e.com"), R"({"ok":false,"error":"Не отправилось"})");
  EXPECT_NE(vpnLog().find("report.fail http=500"), std::string::npos);
  sim->set({{"POST /api/reports", {{"body", "garbage"}}}});
  EXPECT_EQ(SubmitReport(dir.path(), "f.com"), R"({"ok":true,"slots":0})");
  EXPECT_EQ(readReports(dir.path()).back().ID, "");
}

TEST_F(Api, VerdictsMergeAndDismissedReportsStayAway) {
  seedProfile();
  SubmitReport(dir.path(), "a.com");  // r1
  SubmitReport(dir.path(), "b.com");  // r2
  SubmitReport(dir.path(), "c.com");  // r3
  DismissReport(dir.path(), "r3");
  EXPECT_EQ(sim->requests("POST", "/api/reports/dismiss")[0]["body"], R"({"id":"r3"})");
  auto reports = json::parse(R"([
    {"id":"r1","text":"a.com","confirmed":true,"decided":true,"verdictText":"","trace":"  blocked by operator \n"},
    {"id":"r2","text":"b.com","confirmed":false,"decided":true,"verdictText":"www.b.com","trace":""},
    {"id":"r3","text":"c.com","confirmed":true,"decided":true,"verdictText":"c","trace":"late"},
    {"id":"r9","text":"","confirmed":false,"decided":true,"verdictText":"","trace":" other device "}])");
  sim->state({{"reports", reports}});
  auto doc = json::parse(RefreshReports(dir.path()));
  auto cards = readReports(dir.path());
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].Text, "a.com");  // an empty verdict text keeps the card's own
  EXPECT_EQ(cards[0].Note, "blocked by operator");
  EXPECT_TRUE(cards[0].Confirmed);
  EXPECT_FALSE(cards[0].Pending);
  EXPECT_EQ(cards[1].Text, "www.b.com");
  EXPECT_FALSE(cards[1].Pending);
  EXPECT_EQ(cards[2].ID, "r9");
  EXPECT_EQ(cards[2].Note, "other device");
  EXPECT_FALSE(cards[2].Pending);
  EXPECT_EQ(doc["slots"], 3);
  EXPECT_EQ(doc["reports"][2]["id"], "r9");
  std::vector<std::string> acked;
  for (auto& r : sim->requests("POST", "/api/reports/ack")) acked.push_back(json::parse(r["body"].get<std::string>())["id"]);
  EXPECT_EQ(acked, (std::vector<std::string>{"r1", "r2", "r9"}));
  EXPECT_NE(vpnLog().find("report.done id=r1 confirmed=true"), std::string::npos);
  EXPECT_NE(vpnLog().find("report.dismiss id=r3"), std::string::npos);

  // A failed refresh changes nothing and still answers the document.
  sim->set({{"GET /api/reports", {{"status", 500}}}});
  auto again = json::parse(RefreshReports(dir.path()));
  EXPECT_EQ(readReports(dir.path()), cards);
  EXPECT_EQ(again["state"], "ready");
}

}  // namespace
}  // namespace client
