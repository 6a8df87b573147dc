#pragma once
// printf-style formatting with the placeholders the event texts use:
// %d decimal, %s text, %x lower-case hex (two digits per byte for bytes), %v natural text
// (true/false, numbers, an error's message or <nil>), %t true/false, %% a percent sign.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

struct FormatArg {
  enum Kind { Int, Uint, Float, Text, Bool, Bytes, Err } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  bool b = false;
  const Error* e = nullptr;

  FormatArg(bool v) : kind(Bool), b(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind(Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  FormatArg(T v) : kind(Uint), u(v) {}
  FormatArg(double v) : kind(Float), f(v) {}
  FormatArg(const char* v) : kind(Text), s(v ? v : "") {}
  FormatArg(std::string_view v) : kind(Text), s(v) {}
  FormatArg(const std::string& v) : kind(Text), s(v) {}
  FormatArg(std::span<const uint8_t> v) : kind(Bytes), s(reinterpret_cast<const char*>(v.data()), v.size()) {}
  FormatArg(const std::vector<uint8_t>& v) : kind(Bytes), s(reinterpret_cast<const char*>(v.data()), v.size()) {}
  FormatArg(const Error& v) : kind(Err), e(&v) {}
};

// escapeControls: texts and error messages have their control characters written as \n, \r,
// \t or \xNN, so that a value from outside cannot end a line (the event log's form).
std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args, bool escapeControls = false);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// One event line's message: as format, with control characters in values escaped.
template <class... A>
std::string formatEvent(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FormatArg(args)...}, true);
}

}  // namespace base
