#include "client/engine/config.h"

#include <charconv>

#include "base/encoding.h"
#include "base/text.h"
#include "base/ipaddr.h"

namespace client {
namespace {

// Calls fn for each line of text (split at line feeds) until it returns true.
template <class F>
void eachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

base::Result<std::string> keyHex(std::string_view base64Key) {
  auto raw = base::base64Decode(base64Key, true);
  if (!raw) raw = base::base64Decode(base64Key, false);
  if (!raw || raw->size() != 32) return base::fail("key");
  return base::hexEncode(*raw);
}

bool endpointOK(std::string_view text) {
  uint8_t addr[16];
  bool v6 = false;
  uint16_t port = 0;
  return base::parseHostPort(text, addr, v6, port) && port != 0;
}

base::Result<std::string> UAPI(const Profile& p) {
  // Every value is checked for its form before it is written: keys become hex, numbers are
  // numbers, and the endpoint must be an address and port, so that no value can add lines of
  // its own (another peer, key or allowed address) to the text.
  auto priv = keyHex(p.PrivateKey);
  if (!priv) return priv.err;
  auto pub = keyHex(p.PublicKey);
  if (!pub) return pub.err;
  if (!endpointOK(p.Endpoint)) return base::fail("endpoint");
  std::string t;
  t.reserve(512);
  auto line = [&](std::string_view key, std::string_view value) {
    t.append(key);
    t += '=';
    t.append(value);
    t += '\n';
  };
  line("private_key", *priv);
  const Obfuscation& o = p.Obf;
  const std::pair<const char*, int64_t> obf[] = {{"jc", o.Jc}, {"jmin", o.Jmin}, {"jmax", o.Jmax}, {"s1", o.S1}, {"s2", o.S2},
                                                 {"h1", o.H1}, {"h2", o.H2}, {"h3", o.H3}, {"h4", o.H4}};
  for (const auto& [key, value] : obf) line(key, std::to_string(value));
  line("replace_peers", "true");
  line("public_key", *pub);
  line("endpoint", p.Endpoint);
  line("persistent_keepalive_interval", "25");
  line("replace_allowed_ips", "true");
  line("allowed_ip", "0.0.0.0/0");
  line("allowed_ip", "::/0");
  return t;
}

Profile withEntrance(const Profile& p, const Entrance& e) {
  Profile c = p;
  c.Endpoint = e.Endpoint;
  c.PublicKey = e.PublicKey;
  c.Obf = e.Obf;
  return c;
}

std::optional<std::array<uint8_t, 32>> peerKeyOf(std::string_view getText) {
  std::optional<std::array<uint8_t, 32>> out;
  eachLine(getText, [&](std::string_view l) {
    if (!startsWith(l, "public_key=")) return false;
    auto raw = base::hexDecode(base::trimSpace(l.substr(11)));
    if (raw && raw->size() == 32) {
      out.emplace();
      std::copy(raw->begin(), raw->end(), out->begin());
    }
    return true;
  });
  return out;
}

std::optional<int64_t> lastHandshakeOf(std::string_view getText) {
  std::optional<int64_t> out;
  eachLine(getText, [&](std::string_view l) {
    constexpr std::string_view kPrefix = "last_handshake_time_sec=";
    if (!startsWith(l, kPrefix)) return false;
    auto v = l.substr(kPrefix.size());
    if (v.size() > 1 && v[0] == '+') v.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return false;
    out = n;
    return true;
  });
  return out;
}

}  // namespace client
