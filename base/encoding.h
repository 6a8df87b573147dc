#pragma once
// Hexadecimal and base64 coding (standard alphabet).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string hexEncode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

std::string base64Encode(std::span<const uint8_t> bytes);
// Strict standard base64. With padded=true the length must be a multiple of 4 with "=" padding;
// with padded=false no "=" may appear. Non-zero trailing bits are refused.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, bool padded = true);

}  // namespace base
