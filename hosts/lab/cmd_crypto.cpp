// kvarnel-lab crypto: each primitive on hexadecimal arguments, for outside vector sets.
// "-" or an empty argument is an empty byte string. "batch" reads one such command per line
// from standard input and prints one result line each.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "hosts/lab/command.h"
#include "crypto/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace crypto;

// An empty byte string is a valid value here; nullopt is kept for text that does not decode.
std::optional<Bytes> hexArg(const std::string& s) {
  if (s.empty() || s == "-") return Bytes{};
  return base::hexDecode(s);
}

// nullopt: the arguments do not fit the operation (reported as "invalid" like a refusal).
std::optional<std::string> run(const std::vector<std::string>& a) {
  if (a.empty()) return std::nullopt;
  const std::string& op = a[0];
  std::vector<Bytes> v;
  // All arguments are decoded before the operation is looked at, so v[0] is a[1], and one bad
  // argument refuses the whole command.
  for (size_t i = 1; i < a.size(); ++i) {
    auto b = hexArg(a[i]);
    if (!b) return std::nullopt;
    v.push_back(*b);
  }
  auto hex = [](std::span<const uint8_t> b) { return base::hexEncode(b); };
  // The primitive takes bare pointers, so the lengths must be checked here. Its own refusal is the
  // result "invalid", not nullopt, which gives a different exit status outside batch mode.
  if (op == "x25519" && v.size() == 2 && v[0].size() == 32 && v[1].size() == 32) {
    uint8_t out[32];
    if (!x25519(out, v[0].data(), v[1].data())) return "invalid";
    return hex(out);
  }
  // Selects both the nonce length, 24 bytes instead of 12, and the function called. A name such as
  // "xaead-x" also sets it, but the list of operations below rejects that.
  bool x = op.rfind("xaead-", 0) == 0;
  if ((op == "aead-seal" || op == "aead-open" || op == "xaead-seal" || op == "xaead-open") && v.size() == 4 &&
      v[0].size() == 32 && v[1].size() == (x ? 24u : 12u)) {
    const Bytes &key = v[0], &nonce = v[1], &aad = v[2], &data = v[3];
    if (op.ends_with("-seal")) {
      // The output carries the tag as well: 5 bytes of data need 5 + kTagSize.
      Bytes out(data.size() + kTagSize);
      x ? xaeadSeal(out, data, aad, nonce.data(), key.data()) : aeadSeal(out, data, aad, nonce.data(), key.data());
      return hex(out);
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge buffer
    // size for input shorter than a tag.
    if (data.size() < kTagSize) return "invalid";
    Bytes out(data.size() - kTagSize);
    bool ok = x ? xaeadOpen(out, data, aad, nonce.data(), key.data()) : aeadOpen(out, data, aad, nonce.data(), key.data());
    return ok ? hex(out) : "invalid";
  }
  // A single argument is the data; with two, the key comes first and may have at most 32 bytes,
  // the limit of BLAKE2s. "-" as the first of two gives an empty key.
  if (op == "blake2s" && (v.size() == 1 || (v.size() == 2 && v[0].size() <= 32))) {
    uint8_t out[32];
    if (v.size() == 1) {
      blake2s(out, 32, v[0]);
    } else {
      blake2s(out, 32, v[1], v[0]);
    }
    return hex(out);
  }
  if (op == "sha256" && v.size() == 1) return hex(sha256(v[0]));
  if (op == "sha512" && v.size() == 1) return hex(sha512(v[0]));
  if (op == "ed25519-verify" && v.size() == 3 && v[0].size() == 32 && v[2].size() == 64) {
    return ed25519Verify(v[0].data(), v[1], v[2].data()) ? "valid" : "invalid";
  }
  return std::nullopt;
}

// Batch mode prints a line for each input line, blank ones included (as "invalid"), so a caller
// can pair results with commands by position. It returns 0 whatever the results were.
int cmdCrypto(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "batch") {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      auto r = run(words);
      std::printf("%s\n", r ? r->c_str() : "invalid");
    }
    std::fflush(stdout);
    return 0;
  }
  auto r = run(args);
  // Only arguments that do not fit end with status 2. A primitive that refuses its input also
  // prints "invalid", but with status 0.
  if (!r) {
    std::fprintf(stderr, "crypto: arguments do not fit the operation\n");
    std::printf("invalid\n");
    return 2;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}

}  // namespace

KV_LAB_COMMAND(crypto, "crypto",
               "x25519 SCALAR POINT | aead-seal|aead-open|xaead-seal|xaead-open KEY NONCE AAD DATA | "
               "blake2s [KEY] DATA | sha256|sha512 DATA | ed25519-verify PUBLIC MESSAGE SIGNATURE | batch",
               cmdCrypto);
