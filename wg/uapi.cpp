#include "wg/uapi.h"

#include <cstring>
#include <string>

#include "base/encoding.h"
#include "wg/ip.h"

namespace wg {
namespace {

const char* const kObfuscationKeys[9] = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};

bool parseKey(std::string_view v, KeyBytes& out) {
  if (v.size() != 64) return false;
  auto bytes = base::hexDecode(v);
  if (!bytes) return false;
  std::memcpy(out.data(), bytes->data(), 32);
  return true;
}

bool parseNumber(std::string_view v, uint64_t max, uint64_t& out) {
  if (v.empty() || v.size() > 20) return false;
  unsigned __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > max) return false;
  }
  out = static_cast<uint64_t>(n);
  return true;
}

}  // namespace

base::Result<ConfigChange> parseConfig(std::string_view text) {
  ConfigChange cfg;
  PeerChange* peer = nullptr;
  const base::Error invalid = base::fail("invalid"), protocol = base::fail("protocol");
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return protocol;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    uint64_t n = 0;

    if (key == "public_key") {
      cfg.peers.emplace_back();
      peer = &cfg.peers.back();
      if (!parseKey(value, peer->publicKey)) return invalid;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        KeyBytes k;
        if (!parseKey(value, k)) return invalid;
        cfg.privateKey = k;
      } else if (key == "listen_port") {
        if (!parseNumber(value, 65535, n)) return invalid;
        cfg.listenPort = static_cast<uint16_t>(n);
      } else if (key == "fwmark") {
        if (!parseNumber(value, UINT32_MAX, n)) return invalid;
        cfg.fwmark = static_cast<uint32_t>(n);
      } else if (key == "replace_peers") {
        if (value != "true") return invalid;
        cfg.replacePeers = true;
      } else {
        int i = 0;
        while (i < 9 && key != kObfuscationKeys[i]) ++i;
        if (i == 9) return protocol;
        if (!parseNumber(value, UINT32_MAX, n)) return invalid;
        cfg.obfuscation[i] = static_cast<uint32_t>(n);
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return invalid;
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return invalid;
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      KeyBytes k;
      if (!parseKey(value, k)) return invalid;
      peer->presharedKey = k;
    } else if (key == "endpoint") {
      auto e = parseEndpointText(value);
      if (!e) return invalid;
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      if (!parseNumber(value, 65535, n)) return invalid;
      peer->persistentKeepalive = static_cast<uint16_t>(n);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid;
      peer->replaceAllowedIps = true;
    } else if (key == "allowed_ip") {
      auto p = parsePrefix(value);
      if (!p) return invalid;
      peer->allowedIps.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return invalid;
    } else {
      return protocol;
    }
  }
  return cfg;
}

int uapiErrno(const base::Error& err) {
  if (!err) return 0;
  const std::string& m = err.message();
  if (m == "invalid") return 22;    // EINVAL
  if (m == "protocol") return 71;   // EPROTO
  if (m == "in use") return 98;     // EADDRINUSE
  if (m == "closed") return 19;     // ENODEV
  // Refusals of the system, "what: reason" as the os adapters word them.
  if (m.ends_with(": operation not permitted")) return 1;  // EPERM
  if (m.ends_with(": not supported on this system")) return 95;  // EOPNOTSUPP
  return 5;                         // EIO
}

}  // namespace wg
