#include "client/netlog/netlog.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "client/hooks.h"
#include "client/netcheck/echo.h"
#include "client/tasks.h"
#include "os/file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using client::NetlogRecord;
using testing_support::FakeClock;
using testing_support::LogCapture;
using testing_support::ScopedClock;
using testing_support::TempDir;

namespace {

// The fake clock starts at 2026-03-01T08:15:42Z.
struct NetlogTest : ::testing::Test {
  FakeClock fake;
  ScopedClock use{fake};
  TempDir dir;
  LogCapture log;
  std::string echoAnswer = "203.0.113.7";
  int echoAsks = 0;
  std::string kind = "wifi";
  std::vector<std::string> sent;
  std::map<size_t, int> statusOf;  // send number (0-based) -> status; 200 otherwise

  void SetUp() override {
    client::hooks() = client::Hooks{};
    client::forgetEcho();
    auto& h = client::hooks();
    h.StateDir = dir.path();
    h.Platform = "windows";
    h.echo = [this] {
      ++echoAsks;
      return echoAnswer;
    };
    h.NetKind = [this] { return kind; };
    h.sendNetlog = [this](const std::string& body) {
      size_t n = sent.size();
      sent.push_back(body);
      auto it = statusOf.find(n);
      return it == statusOf.end() ? 200 : it->second;
    };
  }
  void TearDown() override { ASSERT_TRUE(client::waitTasksIdle(20s)); }

  std::string path() const { return dir.file(client::kNetlogFile); }
  std::vector<std::string> queue() const { return client::readQueue(path()); }
  void writeLines(const std::vector<std::string>& lines) {
    std::string text;
    for (auto& l : lines) text += l + "\n";
    ASSERT_FALSE(os::writeFileWhole(path(), text));
  }
  static std::string rec(const std::string& hour, const std::string& ip, const std::string& net = "wifi",
                         const std::string& verdict = "entry_closed") {
    NetlogRecord r;
    r.Hour = hour;
    r.Net = net;
    r.Verdict = verdict;
    r.Control = true;
    r.Platform = "windows";
    r.Build = 86;
    r.IP = ip;
    return r.encode();
  }
};

TEST_F(NetlogTest, RecordLineAndFile) {
  client::recordNetlog("entry_closed", "wifi", false, true);
  ASSERT_EQ(queue(), std::vector<std::string>{
                         R"({"v":1,"hour":"2026-03-01T08","net":"wifi","verdict":"entry_closed","allowed":false,)"
                         R"("control":true,"entry":false,"platform":"windows","build":86,"ip":"203.0.113.7"})"});
  auto text = os::readFile(path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), '\n');
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(log.with("netlog."), std::vector<std::string>{"netlog.queued verdict=entry_closed net=wifi"});
}

TEST_F(NetlogTest, NetworkWord) {
  for (auto [k, w] : std::vector<std::pair<std::string, std::string>>{
           {"wifi", "wifi"}, {"wired", "wired"}, {"hotspot", "hotspot"}, {"cellular", "cellular"}, {"", "wifi"},
           {"ethernet", "wifi"}, {"Cellular", "wifi"}}) {
    EXPECT_EQ(client::netWord(k), w) << k;
  }
}

TEST_F(NetlogTest, SameObservationMerges) {
  client::recordNetlog("entry_closed", "wifi", false, true);
  client::recordNetlog("entry_closed", "wifi", false, true);
  EXPECT_EQ(queue().size(), 1u);
  client::recordNetlog("whitelist", "wifi", true, false);  // another verdict
  client::recordNetlog("entry_closed", "wired", false, true);  // another network word
  EXPECT_EQ(queue().size(), 3u);
  echoAnswer = "203.0.113.8";  // another address: a new line
  client::recordNetlog("entry_closed", "wifi", false, true);
  EXPECT_EQ(queue().size(), 4u);
  echoAnswer = "";  // no address, but the observation is queued already
  client::recordNetlog("entry_closed", "wifi", false, true);
  EXPECT_EQ(queue().size(), 4u);
  fake.advance(1h);  // a new hour
  echoAnswer = "203.0.113.7";
  client::recordNetlog("entry_closed", "wifi", false, true);
  EXPECT_EQ(queue().size(), 5u);
}

TEST_F(NetlogTest, PendingLineIsReplacedByTheSameObservationWithAnAddress) {
  writeLines({"{not json", rec("2026-03-01T08", "")});
  client::recordNetlog("entry_closed", "wifi", false, true);
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], "{not json");  // a corrupt line never matches and stays
  auto r = NetlogRecord::decode(q[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IP, "203.0.113.7");
  EXPECT_EQ(log.with("netlog."), std::vector<std::string>{"netlog.queued verdict=entry_closed net=wifi"});
}

TEST_F(NetlogTest, TwoHundredLinesAtMost) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(rec("2026-02-01T08", "198.51.100." + std::to_string(i)));
  writeLines(lines);
  client::recordNetlog("entry_closed", "wifi", false, true);
  auto q = queue();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.front(), lines[1]);
  EXPECT_EQ(NetlogRecord::decode(q.back())->IP, "203.0.113.7");
}

TEST_F(NetlogTest, NothingWithoutPlatformOrStateDir) {
  client::hooks().Platform = "";
  client::recordNetlog("entry_closed", "wifi", false, true);
  EXPECT_FALSE(os::fileExists(path()));
  client::hooks().Platform = "windows";
  client::hooks().StateDir = "";
  client::recordNetlog("entry_closed", "wifi", false, true);
  client::FlushNetlog();
  EXPECT_EQ(client::completePending(), 0);
  EXPECT_FALSE(os::fileExists(path()));
  EXPECT_EQ(echoAsks, 0);
}

TEST_F(NetlogTest, PendingRecordIsFilledLaterOnTheSameNetwork) {
  echoAnswer = "";
  fake.limitTo(10s);  // hold the retry task in its first wait
  client::recordNetlog("whitelist", "cellular", true, false);
  ASSERT_TRUE(LogCapture::eventually([&] { return fake.blocked() == 1; }));
  EXPECT_EQ(log.with("netlog."), std::vector<std::string>{"netlog.pending verdict=whitelist net=cellular"});
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(NetlogRecord::decode(queue()[0])->IP, "");

  kind = "cellular";
  echoAnswer = "203.0.113.50";
  fake.unlimit();
  ASSERT_TRUE(client::waitTasksIdle(20s));
  auto r = NetlogRecord::decode(queue()[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IP, "203.0.113.50");
  EXPECT_TRUE(log.has("netlog.filled n=1 dropped_old=0"));
}

TEST_F(NetlogTest, CompletePendingFillsKeepsAndDrops) {
  // Now is 08:15 UTC: the 06 hour began 2 h 15 min ago, the 07 hour 1 h 15 min ago.
  writeLines({
      rec("2026-03-01T07", ""),                       // fresh, same word: filled
      rec("2026-03-01T07", "", "cellular"),           // fresh, other word: stays pending
      rec("2026-03-01T06", ""),                       // no longer fresh: dropped
      rec("2026-03-01T06", "198.51.100.1"),           // complete: stays
      "[1,2,3]",                                      // does not decode: stays
      R"({"hour":"2026-03-01T07","ip":7})",           // wrong type: does not decode, stays
  });
  EXPECT_EQ(client::completePending(), 1);
  auto q = queue();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(NetlogRecord::decode(q[0])->IP, "203.0.113.7");
  EXPECT_EQ(NetlogRecord::decode(q[1])->IP, "");
  EXPECT_EQ(q[2], rec("2026-03-01T06", "198.51.100.1"));
  EXPECT_EQ(q[3], "[1,2,3]");
  EXPECT_EQ(q[4], R"({"hour":"2026-03-01T07","ip":7})");
  EXPECT_TRUE(log.has("netlog.filled n=1 dropped_old=1"));
}

TEST_F(NetlogTest, NoEchoAskWithoutPendingRecordsOfThisNetwork) {
  writeLines({rec("2026-03-01T08", "", "cellular"), rec("2026-03-01T08", "198.51.100.1")});
  EXPECT_EQ(client::completePending(), 1);
  EXPECT_EQ(echoAsks, 0);
  EXPECT_TRUE(log.with("netlog.").empty());  // nothing changed, nothing written
}

TEST_F(NetlogTest, FlushStopsAtTheFirstFailedSend) {
  std::vector<std::string> lines = {rec("2026-03-01T08", "198.51.100.1"), rec("2026-03-01T08", "198.51.100.2"),
                                    rec("2026-03-01T08", "198.51.100.3")};
  writeLines(lines);
  statusOf = {{1, 503}};
  client::FlushNetlog();
  EXPECT_EQ(sent, (std::vector<std::string>{lines[0], lines[1]}));
  EXPECT_EQ(queue(), (std::vector<std::string>{lines[1], lines[2]}));
  EXPECT_TRUE(log.has("netlog.flush sent=1 kept=2"));
}

TEST_F(NetlogTest, FlushDropsRejectedStaleAndCorruptLines) {
  std::vector<std::string> lines = {
      rec("2026-03-01T08", "198.51.100.1"),  // 400: dropped
      "not json",                            // dropped unsent
      rec("2026-01-30T07", "198.51.100.9"),  // 721 h old: dropped unsent
      rec("2026-01-30T09", "198.51.100.8"),  // 719 h old: sent
      rec("2026-03-01T08", "", "cellular"),  // pending elsewhere: kept unsent
      rec("2026-13-01T08", "198.51.100.7"),  // hour does not parse: dropped
      rec("2026-03-01T08", "198.51.100.2"),  // 413: dropped
      rec("2026-03-01T08", "198.51.100.3"),  // 0 (no reply): kept, and so is the rest
      "also not json",
  };
  writeLines(lines);
  statusOf = {{0, 400}, {2, 413}, {3, 0}};
  client::FlushNetlog();
  EXPECT_EQ(sent, (std::vector<std::string>{lines[0], lines[3], lines[6], lines[7]}));
  EXPECT_EQ(queue(), (std::vector<std::string>{lines[4], lines[7], lines[8]}));
  EXPECT_TRUE(log.has("netlog.flush sent=6 kept=3"));
}

TEST_F(NetlogTest, FlushOfEverythingRemovesTheFile) {
  writeLines({rec("2026-03-01T08", "198.51.100.1"), "", "   ", rec("2026-03-01T08", "198.51.100.2")});
  client::FlushNetlog();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(os::fileExists(path()));
  EXPECT_TRUE(log.has("netlog.flush sent=2 kept=0"));
  client::FlushNetlog();  // empty queue: nothing sent, nothing logged
  EXPECT_EQ(log.with("netlog.flush").size(), 1u);
}

TEST(NetlogHours, ParseAndFreshness) {
  using client::parseHour;
  auto t = parseHour("2026-03-01T08");
  ASSERT_TRUE(t);
  EXPECT_EQ(client::unixSeconds(*t), 1772352000);
  EXPECT_EQ(client::hourText(*t + 59min), "2026-03-01T08");
  EXPECT_TRUE(parseHour("2024-02-29T23"));
  EXPECT_TRUE(parseHour("1970-01-01T00"));
  EXPECT_TRUE(parseHour("2200-12-31T23"));
  for (const char* bad : {"2025-02-29T00", "2026-03-01T24", "2026-00-01T08", "2026-03-00T08", "2026-03-01 08",
                          "2026-03-01T8", "2026-03-01T08:00", "", "abcd-ef-ghTij",
                          // beyond what the clock can hold, or so far off that a difference would not fit
                          "5999-01-01T00", "9999-12-31T23", "0000-01-01T00", "1700-01-01T00", "2201-01-01T00"}) {
    EXPECT_FALSE(parseHour(bad)) << bad;
  }
  EXPECT_TRUE(client::pendingFresh("2026-03-01T08", *t + 119min));
  EXPECT_FALSE(client::pendingFresh("2026-03-01T08", *t + 120min));
  EXPECT_FALSE(client::pendingFresh("garbage", *t));
}

}  // namespace
