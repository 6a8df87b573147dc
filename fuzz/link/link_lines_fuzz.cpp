// Any line a peer sends: both decoders must refuse or accept it without fault, and what the
// service accepts must survive the app's encoding unchanged in meaning.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "program/link/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)program::decodeReply(line);
  auto req = program::decodeRequest(line);
  if (!req) return 0;
  if (!req->profile.empty() && !nlohmann::json::accept(req->profile)) std::abort();
  auto again = program::decodeRequest(program::encodeRequest(*req));
  if (!again || again->op != req->op || again->secret != req->secret) std::abort();
  if (!req->profile.empty() &&
      nlohmann::json::parse(again->profile) != nlohmann::json::parse(req->profile)) {
    std::abort();
  }
  return 0;
}
