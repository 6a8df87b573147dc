#pragma once
// White space and letter case of UTF-8 texts, as Unicode defines them: White_Space, and the
// simple (one code point to one) case mapping. Case is mapped for the scripts this program meets:
// Latin (ASCII, Latin-1, Extended-A and -B, Extended Additional, fullwidth), Greek and Coptic,
// Cyrillic with its supplement and extensions, and the letter-like signs that fold into them
// (Kelvin, Ohm, Angstrom). Other code points keep their case. Bytes that are not UTF-8 pass through
// unchanged and are never white space.
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool isSpace(char32_t c);
char32_t lowerRune(char32_t c);
char32_t upperRune(char32_t c);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string_view trimSpace(std::string_view s);
// The runs of non-space text, in order (leading, trailing and repeated spaces make no field).
std::vector<std::string_view> splitSpace(std::string_view s);

}  // namespace base
