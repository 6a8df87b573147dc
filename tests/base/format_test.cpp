#include <gtest/gtest.h>

#include "base/format.h"

TEST(Format, Placeholders) {
  base::Error none, err("handshake");
  std::vector<uint8_t> bytes{0x0a, 0xff};
  struct Case { std::string got, want; } cases[] = {
      {base::format("svc.start build=%d", 86), "svc.start build=86"},
      {base::format("a=%s b=%v", std::string("x"), true), "a=x b=true"},
      {base::format("err=%v", none), "err=<nil>"},
      {base::format("err=%v", err), "err=handshake"},
      {base::format("k=%x", bytes), "k=0aff"},
      {base::format("n=%x", 255u), "n=ff"},
      {base::format("t=%t", false), "t=false"},
      {base::format("100%% %d", -5), "100% -5"},
      {base::format("pause=%ds", int64_t{30}), "pause=30s"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, EventValuesCannotEndTheLine) {
  base::Error err(std::string("bad\nline"));
  std::vector<uint8_t> bytes{'a', '\n'};
  struct Case { std::string got, want; } cases[] = {
      {base::formatEvent("dns.fail name=%s", "a\n2026-01-01T00:00:00Z svc.start"), "dns.fail name=a\\n2026-01-01T00:00:00Z svc.start"},
      {base::formatEvent("x=%s", std::string("\r\t\x01\x7f", 4)), "x=\\r\\t\\x01\\x7f"},
      {base::formatEvent("x=%s", std::string("a\0b", 3)), "x=a\\x00b"},
      {base::formatEvent("e=%v", err), "e=bad\\nline"},
      {base::formatEvent("b=%s", bytes), "b=a\\n"},
      {base::formatEvent("b=%x", bytes), "b=610a"},
      // Legitimate values stay as they are: UTF-8, backslashes of paths, spaces.
      {base::formatEvent("p=%s n=%s", "C:\\ProgramData\\Kvarnel", "почта.рф"), "p=C:\\ProgramData\\Kvarnel n=почта.рф"},
      {base::format("raw=%s", "a\nb"), "raw=a\nb"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}
