#pragma once
// The self-update's library side: the manifest "windows-update.json" on the service's site, the
// checks on every link it gives (and on every redirect), and the download that streams to a
// ".part" file while hashing it, within 256 MiB and 600 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file_stream.h"
#include "os/http.h"

namespace client {

// The error texts (updateText matches them).
inline constexpr const char* kUpdateBadLink = "update: link is not https on the site";
inline constexpr const char* kUpdateNoFile = "update: manifest has no file for this computer";
inline constexpr const char* kUpdateNotNewer = "update: no newer build on the site";
inline constexpr const char* kUpdateTooLarge = "update: file too large";
inline constexpr const char* kUpdateHash = "update: sha256 mismatch";
inline constexpr const char* kUpdateBadManifest = "update: manifest does not decode";

inline constexpr int64_t kUpdateMaxBytes = 268435456;  // 256 MiB
inline constexpr size_t kManifestMaxBytes = 65536;
inline constexpr std::chrono::seconds kManifestTime{20};
inline constexpr std::chrono::seconds kDownloadTime{600};

// The site's host names that update links may name: the host of siteURL and the site's name in
// its Unicode form (lower case). The site name is shown in the hash message.
struct UpdateSite {
  std::vector<std::string> hosts;
  std::string port;  // the site URL's own port, "" when it names none
  std::string name;
};
UpdateSite updateSite();
// The built-in site name (a setting); tests may change it.
std::string& updateSiteName();

using LinkCheck = std::function<base::Error(const std::string& url)>;
// https, no user information, a host of the site, port absent or 443 (or the site URL's own).
base::Error checkUpdateLink(const std::string& url);
// An update link without query or fragment whose path is /Ormesk-windows-(amd64|arm64).exe.
base::Error checkFileLink(const std::string& url);
// A redirect's Location resolved against the URL it came from.
std::string resolveLink(const std::string& base, const std::string& location);

// GET with the user agent and "Cache-Control: no-cache", TLS 1.2 at least, the time limit over
// the whole call, at most two redirects, each target passing CHECK. Only 200 is a reply. With
// onBody set, a 200 body streams there (see os::HttpRequest::onBody). Once CANCELLED says true
// the call ends with "http: cancelled" (see os::HttpRequest::cancelled).
using Cancelled = std::function<bool()>;
base::Result<os::HttpResponse> updateGet(std::chrono::milliseconds limit, const LinkCheck& check, const std::string& url,
                                         std::function<bool(std::string_view)> onBody = {}, Cancelled cancelled = {});

struct UpdateOffer {
  std::string url;
  std::string sha256;  // as the manifest gives it
  int64_t size = 0;    // 0 or less: unknown
  int build = 0;       // the manifest's build, set with the later errors too
};
base::Result<UpdateOffer> FetchUpdate(const std::string& manifestURL, const std::string& arch,
                                      const Cancelled& cancelled = {});

// Downloads into TARGET + ".part", checks size and hash, then renames it onto TARGET. A failure
// leaves neither the ".part" file nor a changed TARGET behind.
base::Error DownloadUpdate(const std::string& url, const std::string& sha256, int64_t size, const std::string& target,
                           const Cancelled& cancelled = {});

// 64 lower-case hex digits of the file's SHA-256, read from its start.
base::Result<std::string> FileSHA256(os::InFile& f);
// Both are 64 hex digits (white space around allowed, any letter case) of the same 32 bytes.
bool SameSHA256(std::string_view a, std::string_view b);

// The window's message for a failed update.
std::string updateText(const base::Error& e);

}  // namespace client
