#include "client/account/screen.h"

#include <cmath>

#include "client/account/codec.h"
#include "client/account/profile.h"
#include "client/account/reports.h"
#include "os/file.h"

namespace client {

using jsonx::ojson;

// The entries go into the document as the file has them (unknown keys and all, in their
// order): this program does not interpret them, so it has no business re-typing them.
ojson readMine(const std::string& dir) {
  auto text = os::readFile(os::joinPath(dir, "overrides.json"));
  if (!text) return ojson::array();
  auto doc = ojson::parse(text->begin(), text->end(), nullptr, false);
  if (!doc.is_object()) return ojson::array();
  auto it = doc.find("mine");
  if (it == doc.end() || !it->is_array()) return ojson::array();
  return std::move(*it);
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
  doc["mine"] = readMine(dir);
  doc["names"] = names;
  doc["offer"] = v.Offer;
  doc["pay"] = prof.Pay;
  doc["reports"] = reports;
  doc["share"] = v.Share;
  doc["slots"] = static_cast<int64_t>(cards.size());
  doc["slow"] = prof.Slow;
  doc["state"] = v.State;
  doc["subscribe"] = prof.ShowSubscribe;
  doc["until"] = jsonx::number(prof.Until);
  auto text = jsonx::dump(doc);
  if (!text) return R"({"state":"down","detail":"Вход не ответил"})";
  return *text;
}

}  // namespace client
