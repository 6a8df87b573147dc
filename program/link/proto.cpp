/*
 * Turns link requests and replies into single lines of JSON and back, and cuts a connection's byte
 * stream into such lines. Encoding ends in htmlSafe, after the JSON text is complete. Decoding
 * parses the line with the JSON library first, for validity and typed fields, and then cuts the
 * profile out of the same line as raw text with a small scanner; the scanner does no checks of its
 * own and relies on that parse having passed. LineReader keeps unread bytes between calls, so one
 * reader has to serve a connection for as long as lines are expected.
 */
#include "program/link/proto.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace program {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that are not valid UTF-8 become the replacement character; with the library's default
// handler dump would throw on them.
std::string quote(const std::string& s) {
  return htmlSafe(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
}

// In valid JSON: the end of the string that starts at i (a quote).
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // The byte after a backslash is skipped too, so in "a\"b" the inner quote does not end the
    // string.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// In valid JSON: the end of the value that starts at i.
size_t skipValue(std::string_view t, size_t i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // skipString returns the position past the closing quote and the loop adds one again,
        // hence the minus one. Brackets inside strings never reach the depth count.
        i = skipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // For {"a":[1]} the depth runs 1, 2, 1, 0, and the result is one past the last brace.
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The raw text of the last member named key of a valid JSON object.
std::optional<std::string_view> rawMember(std::string_view t, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return found;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t keyEnd = skipString(t, i);
    std::string_view rawKey = t.substr(i, keyEnd - i);
    bool match;
    if (rawKey.find('\\') == std::string_view::npos) {
      match = rawKey.substr(1, rawKey.size() - 2) == key;
    } else {
      match = json::parse(rawKey).get<std::string>() == key;
    }
    i = skipSpace(t, keyEnd);
    i = skipSpace(t, i + 1);  // the colon
    size_t valueEnd = skipValue(t, i);
    // The scan goes on after a match, so of two members with the same name the later one counts.
    if (match) found = t.substr(i, valueEnd - i);
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return found;
}

// A field of a decoded object: absent and null leave the default, a wrong type fails.
bool getBool(const json& o, const char* k, bool& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool getString(const json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getInt(const json& o, const char* k, int& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  // Tested first because is_number_integer also holds for unsigned values, and one above the
  // int64_t range would turn negative in the get below. 2147483648 fails here; 1.0 is a floating
  // value and fails further down.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::optional<json> parseObject(std::string_view line) {
  // The false turns exceptions off: broken input gives a discarded value instead of a throw.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::string htmlSafe(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < t.size() && t[i + 1] == '\x80' && (t[i + 2] == '\xa8' || t[i + 2] == '\xa9')) {
      // Both separators take three bytes in UTF-8, E2 80 A8 and E2 80 A9. The escape replaces all
      // three: i moves on by two and the loop's own step takes the third.
      out += t[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string compactJSON(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (isSpace(t[i])) {
      ++i;
    } else if (t[i] == '"') {
      size_t end = skipString(t, i);
      out.append(t.substr(i, end - i));
      i = end;
    } else {
      out += t[i++];
    }
  }
  return htmlSafe(out);
}

std::string encodeRequest(const LinkRequest& r) {
  std::string out = "{\"op\":" + quote(r.op);
  // The profile goes in as a JSON value, not as a quoted string. compactJSON drops line feeds
  // between tokens and valid JSON has no raw ones inside strings, so the request stays one line.
  if (!r.profile.empty()) out += ",\"profile\":" + compactJSON(r.profile);
  if (!r.secret.empty()) out += ",\"secret\":" + quote(r.secret);
  out += '}';
  return out;
}

std::string encodeReply(const LinkReply& r) {
  // The ordered type writes the keys in the order they are set here. Fields left out below are
  // read back as their defaults.
  ordered_json j;
  j["ok"] = r.ok;
  j["up"] = r.up;
  j["build"] = r.build;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.keeps) j["keeps"] = true;
  if (!r.secret.empty()) j["secret"] = r.secret;
  if (r.waiting) j["waiting"] = true;
  if (r.notice) j["notice"] = true;
  return htmlSafe(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

base::Result<LinkRequest> decodeRequest(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return base::fail("json");
  LinkRequest r;
  if (!getString(*j, "op", r.op) || !getString(*j, "secret", r.secret)) return base::fail("json");
  // A profile of null counts as absent, as null does for the other fields.
  if (auto raw = rawMember(line, "profile"); raw && *raw != "null") r.profile = std::string(*raw);
  return r;
}

base::Result<LinkReply> decodeReply(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return base::fail("json");
  LinkReply r;
  bool good = getBool(*j, "ok", r.ok) && getBool(*j, "up", r.up) && getInt(*j, "build", r.build) &&
              getString(*j, "error", r.error) && getBool(*j, "keeps", r.keeps) && getString(*j, "secret", r.secret) &&
              getBool(*j, "waiting", r.waiting) && getBool(*j, "notice", r.notice);
  if (!good) return base::fail("json");
  return r;
}

LineReader::LineReader(os::LinkConn& conn, size_t bufSize, size_t maxLine)
    : conn_(conn), buf_(bufSize), maxLine_(maxLine) {}

base::Result<std::string> LineReader::readLine() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* p = buf_.data() + start_;
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end_ - start_));
      // take leaves the line feed out. With a limit of 10, nine bytes and their line feed pass,
      // while ten bytes without one fail at once, since the line feed to come would make eleven.
      size_t take = nl ? static_cast<size_t>(nl - p) : end_ - start_;
      // The line feed counts towards the limit.
      if (line.size() + take + (nl ? 1 : 0) > maxLine_ || (!nl && line.size() + take >= maxLine_)) {
        return base::fail("too long");
      }
      line.append(p, take);
      start_ += take;
      if (nl) {
        // Steps over the line feed; the bytes behind it stay buffered for the next call.
        ++start_;
        return line;
      }
    }
    // Reached only when the buffer is used up, so the refill may overwrite it from the start. A
    // line longer than the buffer gathers in line over several rounds.
    start_ = end_ = 0;
    auto n = conn_.read(buf_.data(), buf_.size());
    if (!n) return n.err;
    if (*n == 0) return base::fail("eof");
    end_ = *n;
  }
}

}  // namespace program
