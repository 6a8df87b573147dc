#pragma once
// The link's wire format: one compact JSON object per line, "<", ">" and "&" written as
// \u003c, \u003e, \u0026; readers take any valid JSON and ignore unknown keys.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/link_transport.h"

namespace program {

struct LinkRequest {
  std::string op;
  std::string profile;  // raw JSON text of "session.json"; empty: no "profile" key
  std::string secret;   // only with "secret-put"
};

struct LinkReply {
  bool ok = false;
  bool up = false;
  int build = 0;
  std::string error;
  bool keeps = false;
  std::string secret;
  bool waiting = false;
  bool notice = false;
  bool operator==(const LinkReply&) const = default;
};

inline constexpr size_t appReaderSize = 4096;
inline constexpr size_t serviceReaderSize = 65536;
// A line, its line feed included, may be at most this long.
inline constexpr size_t maxLinkLine = 8388608;

// Without the line feed. The profile must be valid JSON; it travels compacted, as a JSON value.
std::string encodeRequest(const LinkRequest& r);
std::string encodeReply(const LinkReply& r);
// Errors: "json" (not JSON, not an object, or a field of the wrong type).
base::Result<LinkRequest> decodeRequest(std::string_view line);
base::Result<LinkReply> decodeReply(std::string_view line);

// JSON text written HTML-safe: < > & and U+2028/U+2029 as \u escapes. The input must be
// serialized JSON, where these can only occur inside strings.
std::string htmlSafe(std::string_view json);
// Valid JSON text without the white space between tokens, and HTML-safe; the tokens themselves
// (numbers, escapes) stay as written.
std::string compactJSON(std::string_view json);

// Reads whole lines through a buffer of a fixed size.
class LineReader {
 public:
  LineReader(os::LinkConn& conn, size_t bufSize, size_t maxLine = maxLinkLine);
  // The next line without its line feed. Errors: "eof" (the stream ended, also inside a line),
  // "too long" (the line would exceed the limit), or the connection's error.
  base::Result<std::string> readLine();

 private:
  os::LinkConn& conn_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  size_t maxLine_;
};

}  // namespace program
