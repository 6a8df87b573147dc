#include "client/account/reports.h"

#include <algorithm>

#include "base/text.h"
#include "client/account/api.h"
#include "client/account/locks.h"
#include "client/account/profile.h"
#include "client/account/screen.h"
#include "client/log.h"
#include "os/file.h"

namespace client {

using jsonx::field;
using jsonx::json;
using jsonx::ojson;

void decodeFields(const json& o, reportCard& c) {
  field(o, "id", c.ID);
  field(o, "text", c.Text);
  field(o, "note", c.Note);
  field(o, "confirmed", c.Confirmed);
  field(o, "pending", c.Pending);
  field(o, "at", c.At);
}

namespace {

struct reportItem {
  std::string id, text, trace;
  bool confirmed = false;
};

struct reportList {
  std::vector<reportItem> items;
};

struct submitReply {
  std::string id;
  int64_t slots = 0;
};

void decodeFields(const json& o, reportItem& i) {
  field(o, "id", i.id);
  field(o, "text", i.text);
  field(o, "confirmed", i.confirmed);
  field(o, "trace", i.trace);
}

void decodeFields(const json& o, reportList& l) { field(o, "items", l.items); }

void decodeFields(const json& o, submitReply& r) {
  field(o, "id", r.id);
  field(o, "slots", r.slots);
}

// The top level of both files is an array.
template <class T>
std::vector<T> readArrayFile(const std::string& path) {
  auto text = os::readFile(path);
  if (!text) return {};
  auto doc = jsonx::parse(*text);
  if (!doc.is_array()) return {};
  std::vector<T> out;
  try {
    jsonx::read(doc, "list", out);
  } catch (const jsonx::DecodeFail&) {
    return {};
  }
  return out;
}

constexpr size_t kClosedKept = 24;

}  // namespace



ojson toJSON(const reportCard& c) {
  return ojson{{"id", c.ID},          {"text", c.Text},       {"note", c.Note},
               {"confirmed", c.Confirmed}, {"pending", c.Pending}, {"at", jsonx::number(c.At)}};
}

std::vector<reportCard> readReports(const std::string& dir) {
  return readArrayFile<reportCard>(os::joinPath(dir, "reports.json"));
}

void writeReports(const std::string& dir, const std::vector<reportCard>& cards) {
  ojson a = ojson::array();
  for (const auto& c : cards) a.push_back(toJSON(c));
  if (auto text = jsonx::dump(a)) (void)os::writeFileWhole(os::joinPath(dir, "reports.json"), *text);
}

std::vector<std::string> readClosed(const std::string& dir) {
  return readArrayFile<std::string>(os::joinPath(dir, "reports-closed.json"));
}

void writeClosed(const std::string& dir, const std::vector<std::string>& ids) {
  size_t from = ids.size() > kClosedKept ? ids.size() - kClosedKept : 0;
  ojson a = ojson::array();
  for (size_t i = from; i < ids.size(); i++) a.push_back(ids[i]);
  if (auto text = jsonx::dump(a)) (void)os::writeFileWhole(os::joinPath(dir, "reports-closed.json"), *text);
}

std::string normalReport(const std::string& text) {
  std::string out;
  for (auto word : base::splitSpace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

namespace {

std::optional<Profile> reportProfile(const std::string& dir) {
  auto p = Load(dir);
  if (!p || p->UserID.empty()) return std::nullopt;
  return std::move(*p);
}

const char* kNotSent = R"({"ok":false,"error":"Не отправилось"})";

}  // namespace

std::string SubmitReport(const std::string& dir, const std::string& raw) {
  std::string text = normalReport(raw);
  if (text.empty()) return kNotSent;
  auto p = reportProfile(dir);
  if (!p) return kNotSent;
  logf("report.send text=%s", text);
  auto reply = postJSON("reports", ojson{{"text", text}}, *p);
  if (reply.status == 429) {
    logf("report.limit");
    return R"({"ok":false,"error":"Три обращения уже отправлены"})";
  }
  if (reply.status != 200) {
    logf("report.fail http=%d", reply.status);
    return kNotSent;
  }
  auto r = jsonx::decodeDocument<submitReply>(reply.body);
  submitReply got = r ? *r : submitReply{};
  {
    std::lock_guard<std::mutex> lk(reportFilesMu());
    auto cards = readReports(dir);
    cards.push_back(reportCard{got.id, text, "", false, true, static_cast<double>(nowWhole())});
    writeReports(dir, cards);
  }
  logf("report.queued id=%s slots=%d", got.id, got.slots);
  auto answer = jsonx::dump(ojson{{"ok", true}, {"slots", got.slots}});
  return answer ? *answer : kNotSent;
}

std::string RefreshReports(const std::string& dir) {
  auto p = reportProfile(dir);
  if (p) {
    auto reply = getJSON("reports", *p);
    base::Result<reportList> list = base::fail("status");
    if (reply.status == 200) list = jsonx::decodeDocument<reportList>(reply.body);
    if (list) {
      std::vector<std::pair<std::string, bool>> taken;
      {
        std::lock_guard<std::mutex> lk(reportFilesMu());
        auto cards = readReports(dir);
        auto closed = readClosed(dir);
        for (const auto& item : list->items) {
          if (std::find(closed.begin(), closed.end(), item.id) != closed.end()) continue;
          std::string note(base::trimSpace(item.trace));
          bool found = false;
          for (auto& c : cards) {
            if (c.ID != item.id) continue;
            found = true;
            c.Pending = false;
            c.Confirmed = item.confirmed;
            c.Note = note;
            if (!item.text.empty()) c.Text = item.text;
          }
          if (!found) cards.push_back(reportCard{item.id, item.text, note, item.confirmed, false, static_cast<double>(nowWhole())});
          taken.emplace_back(item.id, item.confirmed);
        }
        writeReports(dir, cards);
      }
      // Acknowledged after the cards are written, outside the file lock.
      for (const auto& [id, confirmed] : taken) {
        (void)postJSON("reports/ack", ojson{{"id", id}}, *p);
        logf("report.done id=%s confirmed=%t", id, confirmed);
      }
    }
  }
  return Screen(dir);
}

std::string DismissReport(const std::string& dir, const std::string& id) {
  {
    std::lock_guard<std::mutex> lk(reportFilesMu());
    auto cards = readReports(dir);
    std::erase_if(cards, [&](const reportCard& c) { return c.ID == id; });
    writeReports(dir, cards);
    auto closed = readClosed(dir);
    closed.push_back(id);
    writeClosed(dir, closed);
  }
  if (auto p = reportProfile(dir)) (void)postJSON("reports/dismiss", ojson{{"id", id}}, *p);
  logf("report.dismiss id=%s", id);
  return Screen(dir);
}

}  // namespace client
