#pragma once
// Built-in settings. Defaults come from the build (CMake cache variables); tests and the lab
// change them through settings() before use. The product never reads them from the environment.
#include <string>
#include <vector>

namespace client {

struct Settings {
  std::string siteURL;                    // https base URL, no trailing slash
  std::string pushKey;                    // Ed25519 public key, base64 of 32 bytes
  std::vector<std::string> approvedProbes;  // approved sites for the restriction check
  std::vector<std::string> controlProbes;   // foreign connectivity checks
  std::vector<std::string> echoURLs;        // public IPv4 address echo
  std::string echoOrigin;                   // its "Origin": the portal's main-site origin
  std::string echoReferer;                  // its "Referer": the portal's "/internet/" page
  std::string netlogURL;                    // siteURL + "/api/netlog" unless changed
  std::vector<std::string> payDomains;
  std::string supportMail;
  std::string iphoneURL;
  std::string androidURL;
  std::string dpapiEntropy;  // 22 ASCII characters
  std::string reportExample;

  std::string apiBase() const { return siteURL + "/api/"; }
};

Settings& settings();
// The build's values, whatever settings() has been changed to since.
const Settings& builtInSettings();
// Sets siteURL and the URLs derived from it (the network-log address).
void setSiteURL(const std::string& url);

}  // namespace client
