// The filter engine: not carried yet.
#include "relay.h"

namespace kvl {

struct FwpState {};
struct FwpSession {};

void fwpInit(Relay&) {}
void fwpShutdown(Relay&) {}
std::shared_ptr<FwpSession> fwpOpen(Relay&, const Message&, Message& reply) {
  reply = err(0x80320035u, "the lab's filter engine is not there yet");
  return nullptr;
}
Message fwpRequest(Relay&, FwpSession&, const Message&) { return err(0x80320035u, "no engine"); }
void fwpClose(Relay&, FwpSession&) {}

}  // namespace kvl
