#pragma once
// The transport to the provider's site: the senders of the account layer, each with its own time
// limit, headers and reading rules, and the defaults of the probe, echo and network-log hooks.
#include <optional>
#include <string>

#include "base/error.h"
#include "client/account/json_util.h"
#include "client/account/profile.h"
#include "os/http.h"

namespace client {

// "Kvarnel-Windows/86 (amd64)".
const std::string& userAgent();

// A reply whose status was not 200, with at most the first 65 536 bytes of its body.
struct statusError {
  int code = 0;
  std::string body;
  base::Error error() const;  // "status %d"
};

struct ApiReply {
  std::string body;
  base::Error err;
  std::optional<statusError> status;  // set when err came from a non-200 reply
  bool ok() const { return !err; }
};

inline constexpr size_t kBodyLimit = 8u << 20;
inline constexpr size_t kErrorBodyLimit = 64u << 10;

// `do`: User-Agent set, 15 s overall, only 200 succeeds; a 200 body is cut at 8 MiB, an error
// body at 64 KiB. Every sender makes one attempt: nothing is sent twice (os/http.h).
ApiReply doRequest(os::HttpRequest req);
ApiReply getBytes(const std::string& url);

// Status and body of any reply (of a body that broke off after the headers, what came);
// status 0 and no body when there was none. 12 s, "X-Orm-Key" from the profile, the path joined
// to the profile's API base.
struct JsonReply {
  int status = 0;
  std::string body;
};
JsonReply postJSON(const std::string& path, const jsonx::ojson& value, const Profile& p);
JsonReply getJSON(const std::string& path, const Profile& p);

// The hooks' defaults.
bool defaultProbe(const std::string& url);
int defaultSendNetlog(const std::string& json);
std::string echoOne(const std::string& url);
std::string defaultEcho();

// Hands a device secret from a session reply to the SaveSecret hook.
void keepSecret(const std::string& secret);

}  // namespace client
