#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n\v\fa b\t", "a b"},
      {"\u00a0\u3000", ""},                                 // a "blank" message of the provider
      {"\u2003\u202f\u205f\u1680Кварнел\u2028\u2029\u0085", "Кварнел"},
      {"\u200bx\u200b", "\u200bx\u200b"},                  // zero width space is no white space
      {"\u00a0\xff\u00a0", "\xff"},                         // a stray byte is text
      {"\xe3\x80", "\xe3\x80"},                             // a cut U+3000 is no space either
      {"x\xc2", "x\xc2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.want) << c.in;
}

TEST(Text, SplitsAtRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(base::splitSpace("\u3000Госуслуги.РФ\u00a0\u00a0не  открывается\n"), (V{"Госуслуги.РФ", "не", "открывается"}));
  EXPECT_EQ(base::splitSpace("Unrestricted\u00a071"), (V{"Unrestricted", "71"}));
  EXPECT_EQ(base::splitSpace(" \u2000 "), V{});
  EXPECT_EQ(base::splitSpace("a\xa0" "b"), V{"a\xa0" "b"});  // a lone continuation byte joins its word
}

TEST(Text, SimpleCaseMappingOfTheScriptsWeMeet) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Example.COM", "example.com", "EXAMPLE.COM"},
      {"ДОМЕН.РФ", "домен.рф", "ДОМЕН.РФ"},
      {"Ёлка ёж Ѓ ѓ Ђ ђ", "ёлка ёж ѓ ѓ ђ ђ", "ЁЛКА ЁЖ Ѓ Ѓ Ђ Ђ"},
      {"Ґанок Її Єє Ўў", "ґанок її єє ўў", "ҐАНОК ЇЇ ЄЄ ЎЎ"},
      {"ÀÉÎÕÜÇÑØÆÞ àéîõüçñøæþ", "àéîõüçñøæþ àéîõüçñøæþ", "ÀÉÎÕÜÇÑØÆÞ ÀÉÎÕÜÇÑØÆÞ"},
      {"Ÿÿ", "ÿÿ", "ŸŸ"},
      {"ŁódźŻółć ŞşĞğ ȘșȚț Ơư", "łódźżółć şşğğ șșțț ơư", "ŁÓDŹŻÓŁĆ ŞŞĞĞ ȘȘȚȚ ƠƯ"},
      {"ΑΘΗΝΑ Ωμέγα Ά Ώ Ϊ", "αθηνα ωμέγα ά ώ ϊ", "ΑΘΗΝΑ ΩΜΈΓΑ Ά Ώ Ϊ"},
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ ς", "ΣΊΣΥΦΟΣ Σ"},  // simple mapping: no final-sigma context
      {"ı", "ı", "I"},                          // dotless i
      {"ſ", "ſ", "S"},                          // long s
      {"İ", "i", "İ"},
      {"\u212a \u2126 \u212b", "k ω å", "\u212a \u2126 \u212b"},  // Kelvin, Ohm, Angstrom signs
      {"µ ẞ ß", "µ ß ß", "Μ ẞ ß"},                 // no simple upper case for ß
      {"ǅ ǆ Ǆ", "ǆ ǆ ǆ", "Ǆ Ǆ Ǆ"},
      {"Ｋｏｄ", "ｋｏｄ", "ＫＯＤ"},
      {"Ա ა 日本", "Ա ა 日本", "Ա ა 日本"},      // scripts outside the table keep their case
      {"A\xff\xc3(\xed\xa0\x80Z", "a\xff\xc3(\xed\xa0\x80z", "A\xff\xc3(\xed\xa0\x80Z"},  // bytes that are no UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::toLower(c.in), c.lower) << c.in;
    EXPECT_EQ(base::toUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, LowerAndUpperAgreeOnEveryCasedLetter) {
  // Wherever a letter has a partner, the partner's own mapping leads back: no one-sided entries.
  for (char32_t c = 0; c < 0x20000; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char32_t l = base::lowerRune(c), u = base::upperRune(c);
    if (l != c) {
      EXPECT_EQ(base::lowerRune(l), l) << std::hex << uint32_t(c);
    }
    if (u != c) {
      EXPECT_EQ(base::upperRune(u), u) << std::hex << uint32_t(c);
    }
    if (l != c && base::upperRune(l) != c) {
      // Only letters with a second lower form or a sign that folds into a letter map one way.
      static const char32_t oneWay[] = {0x0130, 0x03F4, 0x1E9E, 0x2126, 0x212A, 0x212B, 0x01C5, 0x01C8, 0x01CB, 0x01F2};
      EXPECT_NE(std::find(std::begin(oneWay), std::end(oneWay), c), std::end(oneWay)) << std::hex << uint32_t(c);
    }
  }
}

}  // namespace
