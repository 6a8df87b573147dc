#include "client/settings.h"

#include <string_view>

namespace client {
namespace {

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = s.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

Settings builtIn() {
  Settings s;
  s.siteURL = KV_SITE_URL;
  s.pushKey = KV_PUSH_KEY;
  s.approvedProbes = splitList(KV_APPROVED_PROBES);
  s.controlProbes = splitList(KV_CONTROL_PROBES);
  s.echoURLs = splitList(KV_ECHO_URL);
  s.echoOrigin = KV_ECHO_ORIGIN;
  s.echoReferer = KV_ECHO_REFERER;
  s.netlogURL = s.siteURL + "/api/netlog";
  s.payDomains = splitList(KV_PAY_DOMAINS);
  s.supportMail = KV_SUPPORT_MAIL;
  s.iphoneURL = KV_IPHONE_URL;
  s.androidURL = KV_ANDROID_URL;
  s.dpapiEntropy = KV_DPAPI_ENTROPY;
  s.reportExample = KV_REPORT_EXAMPLE;
  return s;
}

}  // namespace

Settings& settings() {
  static Settings s = builtIn();
  return s;
}

const Settings& builtInSettings() {
  static const Settings s = builtIn();
  return s;
}

void setSiteURL(const std::string& url) {
  auto& s = settings();
  s.siteURL = url;
  s.netlogURL = url + "/api/netlog";
}

}  // namespace client
