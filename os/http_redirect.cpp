// Redirects of requests whose headers or body belong to the site they were sent to: followed by
// hand, and only within the same scheme, host and port. Both libraries would otherwise send
// every header of the request (the user's key among them) and a 307's body to wherever a
// redirect points.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "os/http.h"
#include "os/http_backend.h"

namespace os {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "https://Host:443/x" → {"https", "host", "443"}; nullopt-like empty scheme when it is no URL
// with an authority, or one with user information (never the same site as far as we know).
Origin originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return {};
  }
  Origin o;
  o.scheme = lower(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auth.empty() || auth.find('@') != std::string_view::npos) return {};
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return {};
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return {};
  o.host = lower(host);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "") : std::string(port);
  return o;
}

bool redirectStatus(int st) { return st == 301 || st == 302 || st == 303 || st == 307 || st == 308; }

}  // namespace

std::string resolveRedirect(const std::string& base, const std::string& location) {
  auto sep = location.find("://");
  if (sep != std::string::npos && sep > 0 && location.substr(0, sep).find_first_of("/?#") == std::string::npos) {
    return location;
  }
  auto bsep = base.find("://");
  if (bsep == std::string::npos) return location;
  std::string scheme = base.substr(0, bsep);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  size_t pathAt = base.find_first_of("/?#", bsep + 3);
  std::string origin = base.substr(0, pathAt);
  std::string path = "/";
  if (pathAt != std::string::npos) {
    size_t end = base.find_first_of("?#", pathAt);
    if (end != pathAt) path = base.substr(pathAt, end == std::string::npos ? std::string::npos : end - pathAt);
  }
  if (location.empty()) return origin + path;
  if (location.front() == '/') return origin + location;
  if (location.front() == '?') return origin + path + location;
  if (location.front() == '#') return origin + path;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool sameSite(const std::string& a, const std::string& b) {
  Origin x = originOf(a), y = originOf(b);
  return !x.scheme.empty() && !y.scheme.empty() && x == y;
}

base::Result<HttpResponse> httpSend(const HttpRequest& req) {
  if (!req.followRedirects || !req.sameSiteRedirects) return httpSendOne(req);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.timeoutMs);
  HttpRequest hop = req;
  hop.followRedirects = false;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("timeout");
    hop.timeoutMs = static_cast<int>(left.count());
    auto r = httpSendOne(hop);
    if (!r || !redirectStatus(r->status) || r->location.empty()) return r;
    if (redirects >= 10) return base::fail("http: too many redirects");
    std::string next = resolveRedirect(hop.url, r->location);
    // Only to https, as the libraries follow, and only to the site the request was meant for.
    if (lower(next.substr(0, 8)) != "https://" || !sameSite(hop.url, next)) return base::fail("http: redirect elsewhere");
    int st = r->status;
    if (st == 303 || ((st == 301 || st == 302) && hop.method == "POST")) {
      // What the libraries do too: the redirect is fetched with GET and no body.
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    hop.url = std::move(next);
  }
}

}  // namespace os
