#pragma once
// Strict typed reading of the provider's and our own JSON documents, as a typed decoder reads
// them: a value of the wrong JSON type is an error, null and missing keys leave the zero value,
// unknown keys are ignored, an integer field takes only integer literals within 64 bits.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace client::jsonx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct DecodeFail {
  std::string where;
};

// Deeper nesting refuses a document: the provider's documents nest a few levels, and each level
// of a hostile one costs memory many times its two bytes.
constexpr int kMaxDepth = 64;

// The text as the parser may take it: an escaped lone surrogate ("\ud800" without its pair, valid
// JSON grammar that the parser refuses) becomes "\ufffd", U+FFFD; "json: depth" past kMaxDepth.
// Other faults are left for the parser to find.
base::Result<std::string> prepare(std::string_view text);

// Parses a whole document (no trailing data); nullopt-like: is_discarded() on failure.
json parse(std::string_view text);

// The member `key` of the JSON object `text` (the last one when it is repeated) as compact text with
// its tokens as they were written (numbers of any size, escapes), after `prepare`; nullopt when
// the text is no object, does not parse or has no such member.
std::optional<std::string> rawMember(std::string_view text, std::string_view key);

[[noreturn]] inline void fail(const char* key) { throw DecodeFail{key}; }

inline void read(const json& v, const char* key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) fail(key);
  out = v.get_ref<const std::string&>();
}
inline void read(const json& v, const char* key, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) fail(key);
    out = static_cast<int64_t>(u);
  } else {
    fail(key);
  }
}
inline void read(const json& v, const char* key, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) fail(key);
  out = v.get<double>();
}
inline void read(const json& v, const char* key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) fail(key);
  out = v.get<bool>();
}
template <class T>
void read(const json& v, const char* key, std::vector<T>& out);

// Object records provide: void decodeFields(const json& object, T& out).
template <class T>
auto read(const json& v, const char* key, T& out) -> decltype(decodeFields(v, out), void()) {
  if (v.is_null()) return;
  if (!v.is_object()) fail(key);
  decodeFields(v, out);
}

template <class T>
void read(const json& v, const char* key, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) fail(key);
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    read(e, key, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// One field of an object: missing leaves out alone.
template <class T>
void field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it != obj.end()) read(*it, key, out);
}

// Decodes a whole document into T (which must be an object); the error names the offending key.
template <class T>
base::Result<T> decodeDocument(std::string_view text) {
  auto ready = prepare(text);
  if (!ready) return ready.err;
  json doc = json::parse(ready->begin(), ready->end(), nullptr, false);
  if (doc.is_discarded()) return base::fail("json: syntax");
  if (!doc.is_object()) return base::fail("json: not an object");
  T out{};
  try {
    decodeFields(doc, out);
  } catch (const DecodeFail& f) {
    return base::fail("json: " + f.where);
  }
  return out;
}

// Times are 64-bit floats; whole values are written without a fraction, as a float printer that
// picks the shortest form would.
inline ojson number(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return ojson(static_cast<int64_t>(d));
  return ojson(d);
}

// Compact text; invalid UTF-8 in a string is an encoding error rather than a silent change.
inline base::Result<std::string> dump(const ojson& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::exception&) {
    return base::fail("json: encode");
  }
}

template <class T>
ojson list(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

}  // namespace client::jsonx
