#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"

TEST(Log, StampIsUtcRfc3339) {
  EXPECT_EQ(client::utcStamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(client::utcStamp(1772352942), "2026-03-01T08:15:42Z");
  EXPECT_EQ(client::utcStamp(951782400), "2000-02-29T00:00:00Z");
}

TEST(Log, LinesAndMissingDirectory) {
  client::logf("before.setlog n=%d", 1);  // no sink yet: nothing to see, nothing fails
  testing_support::TempDir dir;
  std::string sub = dir.file("later");
  client::SetLog(sub);
  client::logf("lost.line");
  ASSERT_FALSE(os::fileExists(os::joinPath(sub, "vpn.log")));
  ASSERT_FALSE(os::makeDirs(sub));
  client::logf("svc.start build=%d", 86);

  std::thread a([] { for (int i = 0; i < 50; ++i) client::logf("t.a i=%d", i); });
  std::thread b([] { for (int i = 0; i < 50; ++i) client::logf("t.b i=%d", i); });
  a.join();
  b.join();

  auto text = os::readFile(os::joinPath(sub, "vpn.log"));
  ASSERT_TRUE(text.ok());
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (svc\.start build=86|t\.[ab] i=\d+))");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    EXPECT_TRUE(std::regex_match(text->substr(start, nl - start), line)) << text->substr(start, nl - start);
  }
  EXPECT_EQ(start, text->size());
  EXPECT_EQ(count, 101u);
  EXPECT_EQ(text->find('\r'), std::string::npos);
}

TEST(Log, OutsideValueCannotForgeALine) {
  testing_support::TempDir dir;
  client::SetLog(dir.path());
  client::logf("dns.fail name=%s", "x\n2026-03-01T08:15:42Z svc.start build=86");
  auto text = os::readFile(os::joinPath(dir.path(), "vpn.log"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  EXPECT_NE(text->find("dns.fail name=x\\n2026-03-01T08:15:42Z svc.start build=86\n"), std::string::npos) << *text;
}
