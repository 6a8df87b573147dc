#include "client/account/json_util.h"

namespace client::jsonx {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at text[i] ("\uXXXX"), or -1.
int escapeAt(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int d = hexDigit(t[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token that starts at t[i] == '"' (one past its closing quote).
size_t stringEnd(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') i++;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// End of the value that starts at t[i] in a text the parser accepted.
size_t valueEnd(std::string_view t, size_t i) {
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] != '[' && t[i] != '{') {
    while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') i++;
    return i;
  }
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = stringEnd(t, i);
      continue;
    }
    if (c == '[' || c == '{') depth++;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    i++;
  }
  return t.size();
}

size_t skipWs(std::string_view t, size_t i) {
  while (i < t.size() && isWs(t[i])) i++;
  return i;
}

}  // namespace

base::Result<std::string> prepare(std::string_view text) {
  std::string out(text);
  int depth = 0;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (c == '"') {
      for (i++; i < out.size() && out[i] != '"'; i++) {
        if (out[i] != '\\') continue;
        int v = escapeAt(out, i);
        if (v < 0) {
          i++;  // a two-character escape, or a bad one for the parser to refuse
          continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
          int low = escapeAt(out, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;  // a whole pair
            continue;
          }
        }
        if (v >= 0xD800 && v <= 0xDFFF) out.replace(i + 2, 4, "fffd");
        i += 5;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return base::fail("json: depth");
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return out;
}

json parse(std::string_view text) {
  auto ready = prepare(text);
  if (!ready) return json(json::value_t::discarded);
  return json::parse(ready->begin(), ready->end(), nullptr, false);
}

std::optional<std::string> rawMember(std::string_view text, std::string_view key) {
  auto ready = prepare(text);
  if (!ready) return std::nullopt;
  std::string_view t = *ready;
  if (!json::accept(t.begin(), t.end())) return std::nullopt;
  size_t i = skipWs(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipWs(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t keyEnd = stringEnd(t, i);
    bool match = json::parse(t.substr(i, keyEnd - i)).get_ref<const std::string&>() == key;
    i = skipWs(t, skipWs(t, keyEnd) + 1);  // past the colon
    size_t end = valueEnd(t, i);
    if (match) found = t.substr(i, end - i);
    i = skipWs(t, end);
    if (i < t.size() && t[i] == ',') i = skipWs(t, i + 1);
  }
  if (!found) return std::nullopt;
  // Compact: white space outside strings goes, the tokens stay as written.
  std::string out;
  for (size_t k = 0; k < found->size();) {
    char c = (*found)[k];
    if (c == '"') {
      size_t e = stringEnd(*found, k);
      out.append(found->substr(k, e - k));
      k = e;
    } else {
      if (!isWs(c)) out += c;
      k++;
    }
  }
  return out;
}

}  // namespace client::jsonx
