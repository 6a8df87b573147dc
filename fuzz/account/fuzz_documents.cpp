// The decoders of what the provider and the stored files hand the account layer: a profile
// that decodes must encode and decode back to itself, and a member taken as written must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/account/json_util.h"
#include "client/account/profile.h"
#include "client/account/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = client::decodeProfile(text); p.ok()) {
    auto again = client::encodeProfile(*p);
    if (!again.ok()) std::abort();
    auto back = client::decodeProfile(*again);
    if (!back.ok() || !(*back == *p)) std::abort();
  }
  (void)client::decodeGate(text);
  if (auto mine = client::jsonx::rawMember(text, "mine")) {
    if (!client::jsonx::json::accept(mine->begin(), mine->end())) std::abort();
  }
  if (auto r = client::decodeSessionReply(text); r.ok()) (void)client::profileFrom("id", {}, *r);
  return 0;
}
