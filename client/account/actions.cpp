#include "client/account/actions.h"

#include <optional>

#include "base/text.h"
#include "client/account/api.h"
#include "client/account/codec.h"
#include "client/account/locks.h"
#include "client/log.h"

namespace client {

using jsonx::field;
using jsonx::json;
using jsonx::ojson;

namespace {

struct redeemReply {
  bool accepted = false;
  std::string reason;
  double until = 0;
  int64_t bytes = 0;
  std::optional<std::vector<LedgerEvent>> events;
  std::optional<bool> canRedeem, canOrg;
};

struct payReply {
  std::string url;
};

struct cardReply {
  bool pay = false;
};

template <class T>
void optionalField(const json& o, const char* key, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  T v{};
  jsonx::read(*it, key, v);
  out = std::move(v);
}

void decodeFields(const json& o, redeemReply& r) {
  field(o, "accepted", r.accepted);
  field(o, "reason", r.reason);
  field(o, "until", r.until);
  r.until = clampTime(r.until);
  field(o, "bytes", r.bytes);
  optionalField(o, "events", r.events);
  optionalField(o, "canRedeem", r.canRedeem);
  optionalField(o, "canOrg", r.canOrg);
}

void decodeFields(const json& o, payReply& r) { field(o, "url", r.url); }
void decodeFields(const json& o, cardReply& r) { field(o, "pay", r.pay); }

std::optional<Profile> usableProfile(const std::string& dir) {
  auto p = Load(dir);
  if (!p || p->UserID.empty() || p->API.empty()) return std::nullopt;
  return std::move(*p);
}

// Applies a change to "session.json" as it is now, so that a session opened meanwhile is not
// overwritten by the older copy the request was made with. Another account's profile is left alone.
template <class F>
void changeProfile(const std::string& dir, const Profile& loaded, F change) {
  std::lock_guard<std::mutex> lk(profileFileMu());
  auto now = Load(dir);
  Profile p = now ? std::move(*now) : loaded;
  if (p.UserID != loaded.UserID) return;
  change(p);
  (void)saveProfile(dir, p);  // a failed save is not the action's failure
}

const char* kNoLink = "Нет связи с сервером, попробуйте ещё раз";
const char* kNoCode = "Такого кода нет, проверьте буквы";

}  // namespace

std::string normalCode(const std::string& code) {
  // Upper case first: a dotless i or a long s is typed for I or S and becomes that ASCII letter.
  std::string out;
  for (char c : base::toUpper(code)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string Redeem(const std::string& dir, const std::string& code) {
  std::string norm = normalCode(code);
  if (norm.empty()) return kNoCode;
  auto p = usableProfile(dir);
  if (!p) return kNoLink;
  auto reply = postJSON("referral", ojson{{"code", norm}}, *p);
  base::Result<redeemReply> r = base::fail("status");
  if (reply.status == 200) r = jsonx::decodeDocument<redeemReply>(reply.body);
  if (!r) {
    logf("share.redeem fail http=%d", reply.status);
    return kNoLink;
  }
  changeProfile(dir, *p, [&](Profile& q) {
    if (r->until > 0) {
      q.Until = r->until;
      q.Bytes = r->bytes;
    }
    if (r->events) q.Events = *r->events;
    if (r->canRedeem) q.CanRedeem = *r->canRedeem;
    if (r->canOrg) q.CanOrg = *r->canOrg;
  });
  logf("share.redeem accepted=%t reason=%s", r->accepted, r->reason);
  const std::string& why = r->reason;
  if (r->accepted) return why == "org" ? "Код принят, доступ организации подключён" : "Код принят, другу начислен бонус";
  if (why == "full") return "В организации нет свободных мест";
  if (why == "used" || why == "closed") return "Код друга уже введён";
  if (why == "own") return "Это ваш собственный код";
  return kNoCode;
}

std::string Pay(const std::string& dir, int64_t months) {
  auto p = usableProfile(dir);
  if (!p) return "";
  auto reply = postJSON("pay", ojson{{"months", months}}, *p);
  if (reply.status != 200) return "";
  auto r = jsonx::decodeDocument<payReply>(reply.body);
  return r ? r->url : "";
}

bool DropCard(const std::string& dir) {
  auto p = usableProfile(dir);
  if (!p) return false;
  auto reply = postJSON("card/delete", ojson::object(), *p);
  if (reply.status != 200 || !jsonx::decodeDocument<cardReply>(reply.body)) return false;
  changeProfile(dir, *p, [](Profile& q) {
    q.Pay = false;
    q.CardLast4.clear();
    q.CardBrand.clear();
  });
  return true;
}

}  // namespace client
