/*
 * Reads UTF-8 one code point at a time and builds case mapping, trimming and splitting on that.
 * toLower and toUpper go through mapText, which decodes, maps by a table of runs and encodes
 * again. trimSpace and splitSpace test decoded code points with isSpace and return views into the
 * caller's text, which must outlive them. A byte that does not decode counts as one step, so the
 * loops move on whatever the input.
 */
#include "base/text.h"

#include <cstdint>

namespace base {

namespace {

// One code point of s at i: its value and length, or length 1 and no value for a byte that does
// not start a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
struct Rune {
  char32_t c;
  size_t len;
  // Test this and not c: a failed decode has c = 0, and so has a real NUL character.
  bool ok;
};

// The caller must pass i < s.size(), as the first byte is read before any length check.
Rune decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  // Lead bytes 0x80 to 0xC1 get 0: they are continuation bytes, or the two values (0xC0, 0xC1)
  // that could only begin an overlong two-byte form.
  size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  if (n == 0 || c0 > 0xF4 || i + n > s.size()) return {0, 1, false};
  // Keeps the payload bits of the lead byte: the mask is 0x1F for n = 2, 0x0F for 3 and 0x07 for
  // 4.
  char32_t v = c0 & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 1, false};
    v = v << 6 | (b(i + k) & 0x3F);
  }
  // Indexed by n, the smallest value that needs that many bytes. E0 80 80 decodes to 0, below
  // 0x800, and is refused as overlong.
  static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {0, 1, false};
  return {v, n, true};
}

// Does not check c, which must be a valid code point; here it comes from decode through a case
// mapping. U+0416 becomes 0xC0 | 0x10 and 0x80 | 0x16, the bytes D0 96.
void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Code points lo, lo + step, ... hi map to themselves plus delta. Taken from the Unicode
// Character Database (simple mappings of UnicodeData.txt) for the blocks named in text.h; a mapping
// is kept only when both of its ends lie in those blocks, so that lower and upper agree.
struct CaseRun {
  char32_t lo, hi;
  int32_t delta;
  // With step 2 a run covers alphabets where upper and lower case alternate: 0x0100 to 0x012E
  // takes the even values and skips the odd ones. It must not be 0, since mapRune divides by it.
  uint8_t step;
};

// 74 runs
constexpr CaseRun kLower[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0182, 0x0184, 1, 2}, {0x0187, 0x0187, 1, 1},
    {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x0191, 0x0191, 1, 1}, {0x0198, 0x0198, 1, 1},
    {0x01A0, 0x01A4, 1, 2}, {0x01A7, 0x01A7, 1, 1}, {0x01AC, 0x01AC, 1, 1}, {0x01AF, 0x01AF, 1, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1}, {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1},
    {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2}, {0xFF21, 0xFF3A, 32, 1},
};
// 92 runs
constexpr CaseRun kUpper[] = {
    {0x0061, 0x007A, -32, 1}, {0x00B5, 0x00B5, 743, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1}, {0x0101, 0x012F, -1, 2}, {0x0131, 0x0131, -232, 1}, {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2}, {0x014B, 0x0177, -1, 2}, {0x017A, 0x017E, -1, 2}, {0x017F, 0x017F, -300, 1},
    {0x0180, 0x0180, 195, 1}, {0x0183, 0x0185, -1, 2}, {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1}, {0x0195, 0x0195, 97, 1}, {0x0199, 0x0199, -1, 1}, {0x019A, 0x019A, 163, 1},
    {0x019E, 0x019E, 130, 1}, {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1}, {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1}, {0x01B4, 0x01B6, -1, 2}, {0x01B9, 0x01B9, -1, 1}, {0x01BD, 0x01BD, -1, 1},
    {0x01BF, 0x01BF, 56, 1}, {0x01C5, 0x01C5, -1, 1}, {0x01C6, 0x01C6, -2, 1}, {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 1}, {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 1}, {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1}, {0x01DF, 0x01EF, -1, 2}, {0x01F2, 0x01F2, -1, 1}, {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1}, {0x01F9, 0x021F, -1, 2}, {0x0223, 0x0233, -1, 2}, {0x023C, 0x023C, -1, 1},
    {0x0242, 0x0242, -1, 1}, {0x0247, 0x024F, -1, 2}, {0x0345, 0x0345, 84, 1}, {0x0371, 0x0373, -1, 2},
    {0x0377, 0x0377, -1, 1}, {0x037B, 0x037D, 130, 1}, {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1}, {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x03D0, 0x03D0, -62, 1}, {0x03D1, 0x03D1, -57, 1}, {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1}, {0x03D7, 0x03D7, -8, 1}, {0x03D9, 0x03EF, -1, 2}, {0x03F0, 0x03F0, -86, 1},
    {0x03F1, 0x03F1, -80, 1}, {0x03F2, 0x03F2, 7, 1}, {0x03F3, 0x03F3, -116, 1}, {0x03F5, 0x03F5, -96, 1},
    {0x03F8, 0x03F8, -1, 1}, {0x03FB, 0x03FB, -1, 1}, {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2}, {0x048B, 0x04BF, -1, 2}, {0x04C2, 0x04CE, -1, 2}, {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2}, {0x1C80, 0x1C80, -6254, 1}, {0x1C81, 0x1C81, -6253, 1},
    {0x1C82, 0x1C82, -6244, 1}, {0x1C83, 0x1C84, -6242, 1}, {0x1C85, 0x1C85, -6243, 1},
    {0x1C86, 0x1C86, -6236, 1}, {0x1C87, 0x1C87, -6181, 1}, {0x1C88, 0x1C88, 35266, 1},
    {0x1E01, 0x1E95, -1, 2}, {0x1E9B, 0x1E9B, -59, 1}, {0x1EA1, 0x1EFF, -1, 2}, {0x1FBE, 0x1FBE, -7205, 1},
    {0xA641, 0xA66D, -1, 2}, {0xA681, 0xA69B, -1, 2}, {0xFF41, 0xFF5A, -32, 1},
};

// The early break needs the runs sorted by lo and not overlapping; a run added out of order could
// hide those after it. A code point inside a run but off its step, such as 0x0101 in kLower, goes
// on to the next run and comes back unchanged.
template <size_t N>
char32_t mapRune(const CaseRun (&runs)[N], char32_t c) {
  for (const CaseRun& r : runs) {
    if (r.lo > c) break;
    // The sum is signed because delta may be negative: 0x0130 is 304, and 304 - 199 = 105, the
    // letter i.
    if (c <= r.hi && (c - r.lo) % r.step == 0) return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
  }
  return c;
}

template <char32_t (*F)(char32_t)>
std::string mapText(std::string_view s) {
  std::string out;
  // Only an estimate, as a mapping can change the encoded length: U+0130 has two bytes and its
  // lower case i has one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.ok) encode(out, F(r.c));
    else out += s[i];
    i += r.len;
  }
  return out;
}

// Length of the white space that ends s, in bytes.
size_t spaceBefore(std::string_view s, size_t end) {
  // A sequence is at most 4 bytes: try each start that could end exactly at `end`.
  for (size_t n = 1; n <= 4 && n <= end; n++) {
    // Continuation bytes do not decode, so U+3000 (E3 80 80) fails for n = 1 and 2 and matches at
    // n = 3. The length must equal n because s still holds text beyond end once trimSpace has
    // moved back.
    Rune r = decode(s, end - n);
    if (r.ok && r.len == n) return isSpace(r.c) ? n : 0;
  }
  return 0;
}

}  // namespace

bool isSpace(char32_t c) {
  // These are code points, not bytes: U+0085 and U+00A0 arrive as two-byte sequences, while a lone
  // 0x85 byte fails in decode and is never tested here.
  if (c <= 0xFF) return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t lowerRune(char32_t c) {
  // The first run of the table gives the same result for ASCII; this only saves the scan.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return mapRune(kLower, c);
}

char32_t upperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return mapRune(kUpper, c);
}

std::string toLower(std::string_view s) { return mapText<lowerRune>(s); }
std::string toUpper(std::string_view s) { return mapText<upperRune>(s); }

std::string_view trimSpace(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    Rune r = decode(s, a);
    if (!r.ok || !isSpace(r.c)) break;
    a += r.len;
  }
  size_t b = s.size();
  // For text that is all space a is already at the end, so the loop is skipped and the view is
  // empty. Otherwise the non-space that stopped the first loop stops this one too, so b cannot
  // pass a.
  while (b > a) {
    size_t n = spaceBefore(s, b);
    if (n == 0) break;
    b -= n;
  }
  return s.substr(a, b - a);
}

std::vector<std::string_view> splitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  bool in = false;
  while (i < s.size()) {
    Rune r = decode(s, i);
    bool sp = r.ok && isSpace(r.c);
    // Here `in` still describes the previous code point, so both tests must come before it is
    // updated. For " a bc " the views are pushed at the spaces after "a" and "bc".
    if (sp && in) out.push_back(s.substr(start, i - start));
    if (!sp && !in) start = i;
    in = !sp;
    i += r.len;
  }
  // A run that reaches the end of the text has no space after it to push it.
  if (in) out.push_back(s.substr(start));
  return out;
}

}  // namespace base
