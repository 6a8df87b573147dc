#include "client/account/screen.h"

#include <cmath>

#include "client/account/codec.h"
#include "client/account/profile.h"
#include "client/account/reports.h"
#include "os/file.h"

namespace client {

using jsonx::field;
using jsonx::json;
using jsonx::ojson;

namespace {

struct mineEntry {
  std::string id, kind, value, note;
  bool enabled = false;
};

struct overridesFile {
  std::vector<mineEntry> mine;
};

void decodeFields(const json& o, mineEntry& m) {
  field(o, "id", m.id);
  field(o, "kind", m.kind);
  field(o, "value", m.value);
  field(o, "note", m.note);
  field(o, "enabled", m.enabled);
}

void decodeFields(const json& o, overridesFile& f) { field(o, "mine", f.mine); }

}  // namespace

ojson readMine(const std::string& dir) {
  ojson out = ojson::array();
  auto text = os::readFile(os::joinPath(dir, "overrides.json"));
  if (!text) return out;
  auto file = jsonx::decodeDocument<overridesFile>(*text);
  if (!file) return out;
  for (const auto& m : file->mine)
    out.push_back(ojson{{"id", m.id}, {"kind", m.kind}, {"value", m.value}, {"note", m.note}, {"enabled", m.enabled}});
  return out;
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
