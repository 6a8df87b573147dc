#include "client/update/update.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/build.h"
#include "base/encoding.h"
#include "base/text.h"
#include "client/account/api.h"
#include "client/log.h"
#include "client/settings.h"
#include "crypto/crypto.h"
#include "os/file.h"

#ifndef KV_SITE_NAME
#define KV_SITE_NAME "kvarnel.example"
#endif

namespace client {
namespace {

struct Link {
  std::string scheme, authority, host, port, path, query, fragment;
  bool hasQuery = false, hasFragment = false, userInfo = false;
};

bool parseLink(const std::string& url, Link& l) {
  auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  l.scheme = base::toLower(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  l.authority = rest.substr(0, end);
  rest = end == std::string::npos ? "" : rest.substr(end);
  if (l.authority.find('@') != std::string::npos) l.userInfo = true;
  std::string hp = l.authority.substr(l.authority.find('@') == std::string::npos ? 0 : l.authority.rfind('@') + 1);
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    l.host = hp.substr(0, close + 1);
    std::string after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      l.port = after.substr(1);
    }
  } else {
    auto c = hp.rfind(':');
    l.host = hp.substr(0, c);
    if (c != std::string::npos) l.port = hp.substr(c + 1);
  }
  for (char ch : l.port)
    if (ch < '0' || ch > '9') return false;
  if (l.host.empty()) return false;
  l.host = base::toLower(l.host);
  auto hash = rest.find('#');
  if (hash != std::string::npos) {
    l.hasFragment = true;
    l.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string::npos) {
    l.hasQuery = true;
    l.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  l.path = rest;
  for (unsigned char ch : url)
    if (ch <= ' ' || ch == 0x7f) return false;  // no blanks or controls anywhere
  return true;
}

base::Error badLink() { return base::fail(kUpdateBadLink); }

std::optional<std::vector<uint8_t>> hash32(std::string_view text) {
  auto d = base::hexDecode(base::trimSpace(text));
  if (!d || d->size() != 32) return std::nullopt;
  return d;
}

}  // namespace

std::string& updateSiteName() {
  static std::string name = KV_SITE_NAME;
  return name;
}

UpdateSite updateSite() {
  UpdateSite s;
  Link l;
  if (parseLink(settings().siteURL, l)) {
    s.hosts.push_back(l.host);
    s.port = l.port;
  }
  s.name = updateSiteName();
  if (!s.name.empty()) s.hosts.push_back(base::toLower(s.name));
  return s;
}

base::Error checkUpdateLink(const std::string& url) {
  Link l;
  if (!parseLink(url, l) || l.scheme != "https" || l.userInfo) return badLink();
  UpdateSite site = updateSite();
  bool hostOK = false;
  for (auto& h : site.hosts) hostOK = hostOK || h == l.host;
  if (!hostOK) return badLink();
  if (!l.port.empty() && l.port != "443" && l.port != site.port) return badLink();
  return {};
}

base::Error checkFileLink(const std::string& url) {
  if (auto e = checkUpdateLink(url)) return e;
  Link l;
  parseLink(url, l);
  if (l.hasQuery || l.hasFragment) return badLink();
  if (l.path != "/Ormesk-windows-amd64.exe" && l.path != "/Ormesk-windows-arm64.exe") return badLink();
  return {};
}

std::string resolveLink(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos && location.find("://") < location.find_first_of("/?#")) return location;
  Link b;
  if (!parseLink(base, b)) return location;
  if (location.rfind("//", 0) == 0) return b.scheme + ":" + location;
  std::string origin = b.scheme + "://" + b.authority;
  if (!location.empty() && location[0] == '/') return origin + location;
  if (!location.empty() && location[0] == '?') return origin + b.path + location;
  std::string dir = b.path.substr(0, b.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + location;
}

base::Result<os::HttpResponse> updateGet(std::chrono::milliseconds limit, const LinkCheck& check, const std::string& url,
                                         std::function<bool(std::string_view)> onBody, Cancelled cancelled) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string at = url;
  for (int redirects = 0;; ++redirects) {
    if (auto e = check(at)) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("timeout");
    os::HttpRequest req;
    req.url = at;
    req.headers = {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}};
    req.timeoutMs = static_cast<int>(left.count());
    req.followRedirects = false;
    req.tls12 = true;
    req.maxBody = kManifestMaxBytes + 1;  // the manifest's bound tells a longer one apart
    req.onBody = onBody;
    req.cancelled = cancelled;
    auto r = os::httpSend(req);
    if (!r) return r.err;
    int st = r->status;
    if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) {
      if (redirects >= 2 || r->location.empty()) return badLink();
      at = resolveLink(at, r->location);
      continue;
    }
    if (st != 200) return base::fail("update: status " + std::to_string(st));
    if (r->bodyErr) return r->bodyErr;  // a body cut short is no reply to use
    return r;
  }
}

base::Result<UpdateOffer> FetchUpdate(const std::string& manifestURL, const std::string& arch,
                                      const Cancelled& cancelled) {
  auto r = updateGet(kManifestTime, checkUpdateLink, manifestURL, {}, cancelled);
  if (!r) return r.err;
  if (r->body.size() > kManifestMaxBytes) return base::fail(kUpdateBadManifest);
  UpdateOffer o;
  nlohmann::json doc;
  nlohmann::json file;
  try {
    doc = nlohmann::json::parse(r->body);
    if (!doc.is_object()) return base::fail(kUpdateBadManifest);
    if (doc.contains("build")) {
      // A build past int's range would wrap into a small "newer" one.
      const auto& b = doc["build"];
      bool fits = b.is_number_unsigned() ? b.get<uint64_t>() <= 0x7fffffffu
                                         : b.is_number_integer() && b.get<int64_t>() >= -0x7fffffffLL - 1 &&
                                               b.get<int64_t>() <= 0x7fffffffLL;
      if (!fits) return base::fail(kUpdateBadManifest);
      o.build = static_cast<int>(doc["build"].get<int64_t>());
    }
    if (doc.contains("files") && !doc["files"].is_null()) {
      if (!doc["files"].is_object()) return base::fail(kUpdateBadManifest);
      for (auto& [k, v] : doc["files"].items()) {
        if (!v.is_object() && !v.is_null()) return base::fail(kUpdateBadManifest);
        if (v.is_null()) continue;
        for (const char* key : {"url", "sha256"})
          if (v.contains(key) && !v[key].is_string() && !v[key].is_null()) return base::fail(kUpdateBadManifest);
        if (v.contains("size") && !v["size"].is_number_integer() && !v["size"].is_null())
          return base::fail(kUpdateBadManifest);
        if (k == arch) file = v;
      }
    }
  } catch (const nlohmann::json::exception&) {
    return base::fail(kUpdateBadManifest);
  }
  if (!file.is_object()) return {o, base::fail(kUpdateNoFile)};
  o.url = file.value("url", std::string());
  o.sha256 = file.value("sha256", std::string());
  o.size = file.contains("size") && file["size"].is_number_integer() ? file["size"].get<int64_t>() : 0;
  if (checkFileLink(o.url)) return {o, badLink()};
  if (!hash32(o.sha256)) return {o, base::fail(kUpdateNoFile)};
  if (base::buildNumber >= o.build) return {o, base::fail(kUpdateNotNewer)};
  return o;
}

base::Error DownloadUpdate(const std::string& url, const std::string& sha256, int64_t size, const std::string& target,
                           const Cancelled& cancelled) {
  auto want = hash32(sha256);
  if (!want) return base::fail(kUpdateNoFile);
  // The link is checked before anything is created on disk.
  if (auto e = checkFileLink(url)) return e;
  std::string part = target + ".part";
  auto out = os::createFile(part);
  if (!out) return out.err;
  crypto::Sha256 h;
  int64_t got = 0;
  bool tooLarge = false;
  base::Error writeErr;
  auto r = updateGet(kDownloadTime, checkFileLink, url, [&](std::string_view piece) {
    if (got + static_cast<int64_t>(piece.size()) > kUpdateMaxBytes) {
      tooLarge = true;
      return false;
    }
    if (auto e = (*out)->write(piece)) {
      writeErr = e;
      return false;
    }
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    got += static_cast<int64_t>(piece.size());
    return true;
  }, cancelled);
  base::Error closeErr = (*out)->close();
  out->reset();
  base::Error err = tooLarge ? base::fail(kUpdateTooLarge) : writeErr ? writeErr : !r ? r.err : closeErr;
  if (err) {
    base::ignore(os::removeFile(part), "rollback");
    return err;
  }
  auto digest = h.final();
  if ((size >= 1 && size != got) || !std::equal(digest.begin(), digest.end(), want->begin())) {
    base::ignore(os::removeFile(part), "rollback");
    logf("update.hash want=%x got=%x size=%d", *want, std::span<const uint8_t>(digest), got);
    return base::fail(kUpdateHash);
  }
  base::ignore(os::removeFile(target), "best-effort");
  if (auto e = os::renameFile(part, target)) {
    base::ignore(os::removeFile(part), "rollback");
    return e;
  }
  return {};
}

base::Result<std::string> FileSHA256(os::InFile& f) {
  if (auto e = f.rewind()) return e;
  crypto::Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = f.read(buf.data(), buf.size());
    if (!n) return n.err;
    if (*n == 0) break;
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), *n));
  }
  auto d = h.final();
  return base::hexEncode(d);
}

bool SameSHA256(std::string_view a, std::string_view b) {
  auto x = hash32(a), y = hash32(b);
  return x && y && *x == *y;
}

std::string updateText(const base::Error& e) {
  const std::string& m = e.message();
  if (m == kUpdateHash)
    return "Скачанный файл не совпал с контрольной суммой на сайте, поэтому он не запущен и удалён. Попробуйте позже "
           "или скачайте программу на " +
           updateSite().name + ".";
  if (m == kUpdateNotNewer) return "На сайте пока нет новой версии. Попробуйте позже.";
  if (m == kUpdateBadLink || m == kUpdateNoFile) return "Сайт отдал неверную ссылку на обновление. Попробуйте позже.";
  return "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.";
}

}  // namespace client
