#include "client/account/api.h"

#include <cstdio>

#include "base/build.h"
#include "base/encoding.h"
#include "base/format.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/netcheck/echo.h"
#include "client/settings.h"

namespace client {

namespace {
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif
}  // namespace

const std::string& userAgent() {
  static const std::string ua = base::format("Kvarnel-Windows/%d (%s)", base::buildNumber, kArch);
  return ua;
}

base::Error statusError::error() const { return base::fail(base::format("status %d", code)); }

ApiReply doRequest(os::HttpRequest req) {
  req.headers.emplace_back("User-Agent", userAgent());
  req.timeoutMs = 15000;
  req.envProxy = true;
  req.followRedirects = true;
  req.maxBody = kBodyLimit;
  ApiReply out;
  auto resp = os::httpSend(req);
  if (!resp) {
    out.err = resp.err;
    return out;
  }
  if (resp->status != 200) {
    // Still that status when its body broke off: the part that came is what there is.
    statusError se{resp->status, std::move(resp->body)};
    if (se.body.size() > kErrorBodyLimit) se.body.resize(kErrorBodyLimit);
    out.err = se.error();
    out.status = std::move(se);
    return out;
  }
  if (resp->bodyErr) {
    out.err = resp->bodyErr;  // a 200 whose body did not come whole is no answer
    return out;
  }
  out.body = std::move(resp->body);
  return out;
}

ApiReply getBytes(const std::string& url) {
  os::HttpRequest req;
  req.url = url;
  return doRequest(std::move(req));
}

namespace {

JsonReply sendJSON(const char* method, const std::string& path, const std::string* body, const Profile& p) {
  os::HttpRequest req;
  req.method = method;
  req.url = p.API + path;
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("X-Orm-Key", p.UserID);
  req.sameSiteRedirects = true;  // the user's key goes to the provider's site only
  req.timeoutMs = 12000;
  // Not unbounded: a reply beyond the 200-body limit of `do` cannot be a valid answer either,
  // and the cut body fails to decode.
  req.maxBody = kBodyLimit;
  auto resp = os::httpSend(req);
  if (!resp) return {};
  // A body that broke off after the headers ends the read: status and what came.
  return {resp->status, std::move(resp->body)};
}

}  // namespace

JsonReply postJSON(const std::string& path, const jsonx::ojson& value, const Profile& p) {
  auto body = jsonx::dump(value);
  if (!body) return {};
  return sendJSON("POST", path, &*body, p);
}

JsonReply getJSON(const std::string& path, const Profile& p) { return sendJSON("GET", path, nullptr, p); }

bool defaultProbe(const std::string& url) {
  os::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", "Mozilla/5.0");
  req.timeoutMs = 5000;
  req.connectTimeoutMs = 5000;
  req.followRedirects = false;  // a redirect is itself the answer
  req.envProxy = false;
  req.maxBody = 0;
  return os::httpSend(req).ok();
}

int defaultSendNetlog(const std::string& json) {
  os::HttpRequest req;
  req.method = "POST";
  req.url = settings().netlogURL;
  req.body = json;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", "Kvarnel");
  req.timeoutMs = 10000;
  req.envProxy = false;
  req.maxBody = 1024;
  auto resp = os::httpSend(req);
  return resp ? resp->status : 0;
}

std::string echoOne(const std::string& url) {
  os::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Origin", settings().echoOrigin);
  req.headers.emplace_back("Referer", settings().echoReferer);
  req.headers.emplace_back("User-Agent", "Mozilla/5.0");
  req.timeoutMs = 5000;
  req.connectTimeoutMs = 5000;
  req.envProxy = false;
  req.maxBody = 256;
  auto resp = os::httpSend(req);
  if (!resp) return "";
  return parseEcho(resp->body);
}

std::string defaultEcho() {
  for (const auto& url : settings().echoURLs) {
    auto a = echoOne(url);
    if (!a.empty()) return a;
  }
  return "";
}

void keepSecret(const std::string& secret) {
  if (secret.empty()) return;
  auto save = hooks().SaveSecret;
  if (!save) return;
  auto err = save(secret);
  if (err) logf("secret.save err=%v", err);
  else logf("secret.saved");
}

}  // namespace client
