#include "client/account/screen.h"

#include <cmath>

#include "client/account/codec.h"
#include "client/account/profile.h"
#include "client/account/reports.h"
#include "os/file.h"

namespace client {

using jsonx::ojson;

// The entries go into the document as the file has them (unknown keys and all, in their order,
// numbers as written): this program does not interpret them, so it has no business re-typing them.
std::string readMine(const std::string& dir) {
  auto text = os::readFile(os::joinPath(dir, "overrides.json"));
  if (!text) return "[]";
  auto mine = jsonx::rawMember(*text, "mine");
  if (!mine || mine->empty() || mine->front() != '[') return "[]";
  return *mine;
}

std::string Screen(const std::string& dir) {
  auto p = Load(dir);
  Profile prof = p.ok() ? *p : Profile{};
  View v = p.ok() ? viewOf(prof) : down();
  auto cards = readReports(dir);
  ojson reports = ojson::array();
  for (const auto& c : cards) reports.push_back(toJSON(c));
  double now = static_cast<double>(nowWhole());
  double until = clampTime(prof.Until);  // a profile made in memory has not been through a decoder
  int64_t days = until > now ? static_cast<int64_t>(std::trunc((until - now) / 86400)) : 0;
  ojson names = prof.Names.empty() ? ojson(nullptr) : jsonx::list(prof.Names);

  ojson doc = ojson::object();
  doc["bytes"] = prof.Bytes;
  doc["canRedeem"] = v.CanRedeem;
  doc["cardBrand"] = v.CardBrand;
  doc["cardLast4"] = v.CardLast4;
  doc["code"] = v.Code;
  doc["days"] = days;
  doc["detail"] = v.Detail;
  doc["events"] = eventsJSON(prof.Events);
  // "mine" goes in as text, between the keys before it and those after it.
  ojson rest = ojson::object();
  rest["names"] = names;
  rest["offer"] = v.Offer;
  rest["pay"] = prof.Pay;
  rest["reports"] = reports;
  rest["share"] = v.Share;
  rest["slots"] = static_cast<int64_t>(cards.size());
  rest["slow"] = prof.Slow;
  rest["state"] = v.State;
  rest["subscribe"] = prof.ShowSubscribe;
  rest["until"] = jsonx::number(prof.Until);
  auto head = jsonx::dump(doc);
  auto tail = jsonx::dump(rest);
  if (!head || !tail) return R"({"state":"down","detail":"Вход не ответил"})";
  head->pop_back();
  return *head + ",\"mine\":" + readMine(dir) + "," + tail->substr(1);
}

}  // namespace client
