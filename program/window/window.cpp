#include "program/window/window.h"

#include <algorithm>
#include <list>

#include "client/account/actions.h"
#include "client/account/json_util.h"
#include "client/account/reports.h"
#include "client/account/screen.h"
#include "client/log.h"
#include "client/settings.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/link/app.h"
#include "program/window/draw.h"

namespace program {

namespace {

// Texts from the account layer are cut to this many bytes (at a character boundary) and the lists
// to these many entries, so that a hostile or broken document cannot make every paint slow.
constexpr size_t maxText = 2048;
constexpr size_t maxEvents = 20000;
constexpr size_t maxCards = 200;

std::string capText(std::string s) {
  if (s.size() <= maxText) return s;
  // Steps back over UTF-8 continuation bytes so the cut falls before a whole character. With a
  // two-byte letter at bytes 2047 and 2048, s[2048] is a continuation byte, n becomes 2047, and
  // the letter is dropped entirely.
  size_t n = maxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

void capEvents(std::vector<EventSnap>& ev) {
  if (ev.size() <= maxEvents) return;
  // Keep the newest, in their document order.
  std::vector<size_t> idx(ev.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::nth_element(idx.begin(), idx.begin() + maxEvents, idx.end(),
                   [&](size_t a, size_t b) { return ev[a].At > ev[b].At; });
  idx.resize(maxEvents);
  std::sort(idx.begin(), idx.end());
  std::vector<EventSnap> kept;
  kept.reserve(maxEvents);
  for (size_t i : idx) kept.push_back(std::move(ev[i]));
  ev = std::move(kept);
}

// Stands in when no text engine is given: fonts are 0 and every measurement is 0, so a frame can
// still be composed, with text taking no space.
class NullText final : public os::TextEngine {
 public:
  os::Font makeFont(std::string_view, int, int) override { return 0; }
  void deleteFont(os::Font) override {}
  void drawText(const os::Canvas&, std::string_view, os::Font, os::Rgb, os::RectI, unsigned) override {}
  int measure(std::string_view, os::Font, int) override { return 0; }
  int textWidth(std::string_view, os::Font) override { return 0; }
};

// Stands in when no host is given. The false results matter to callers: copyShare stops before
// changing its label, and noteUpdate returns without using up its single balloon.
class NullHost final : public WindowHost {
 public:
  void postRefresh() override {}
  void invalidate() override {}
  std::string fieldText(Field) override { return ""; }
  void setFieldText(Field, const std::string&) override {}
  void placeField(Field, const std::optional<RectI>&) override {}
  void focusField(Field) override {}
  bool writeClipboard(const std::string&) override { return false; }
  void openLink(const std::string&) override {}
  bool openEdgeApp(const std::string&) override { return false; }
  int popupMenu(const std::vector<MenuItem>&, int, int) override { return 0; }
  void trayNote(const std::string&, const std::string&) override {}
  bool trayShown() override { return false; }
};


}  // namespace

namespace {

using client::jsonx::field;
using client::jsonx::json;

void decodeEvent(const json& o, EventSnap& e) {
  field(o, "title", e.Title);
  field(o, "days", e.Days);
  field(o, "bytes", e.Bytes);
  field(o, "at", e.At);
}

void decodeCard(const json& o, CardSnap& c) {
  field(o, "id", c.ID);
  field(o, "text", c.Text);
  field(o, "note", c.Note);
  field(o, "confirmed", c.Confirmed);
  field(o, "pending", c.Pending);
  field(o, "at", c.At);
}

// A missing or null list leaves out empty, and a null entry becomes a default item that keeps its
// place. A value that is no array, or an entry that is no object, goes to jsonx::fail;
// decodeScreen answers a DecodeFail with false.
template <class T, class F>
void readList(const json& obj, const char* key, std::vector<T>& out, F decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) client::jsonx::fail(key);
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) client::jsonx::fail(key);
    T item{};
    decode(e, item);
    out.push_back(std::move(item));
  }
}

// The account view's fields, cut as every text from the account layer is.
void takeView(WindowState& s, const client::View& v) {
  // Both callers hold stateMu. The phase, the events and the report cards are not part of a view
  // and stay as they were.
  s.state = capText(v.State);
  s.detail = capText(v.Detail);
  s.share = capText(v.Share);
  s.offer = capText(v.Offer);
  s.code = capText(v.Code);
  s.canRedeem = v.CanRedeem;
  s.pay = v.Pay;
  s.cardText = capText(cardText(v.CardLast4, v.CardBrand));
  s.until = v.Until;
}

// Staging area for a document, filled without the state lock. If decoding stops halfway, this is
// thrown away and the window keeps its previous state.
struct Decoded {
  std::string state, detail, share, offer, code, cardLast4, cardBrand;
  bool canRedeem = false, pay = false, hasReports = false;
  double until = 0;
  int64_t slots = 0;
  std::vector<EventSnap> events;
  std::vector<CardSnap> cards;
};

bool decodeScreen(const std::string& text, Decoded& d) {
  json doc = client::jsonx::parse(text);
  if (doc.is_discarded() || !doc.is_object()) return false;
  try {
    field(doc, "state", d.state);
    field(doc, "detail", d.detail);
    field(doc, "share", d.share);
    field(doc, "offer", d.offer);
    field(doc, "code", d.code);
    field(doc, "canRedeem", d.canRedeem);
    field(doc, "pay", d.pay);
    field(doc, "cardLast4", d.cardLast4);
    field(doc, "cardBrand", d.cardBrand);
    field(doc, "until", d.until);
    field(doc, "slots", d.slots);
    readList(doc, "events", d.events, decodeEvent);
    readList(doc, "reports", d.cards, decodeCard);
    // Tells an empty list from an absent one: "reports": [] counts as present, while a missing or
    // null key does not. showScreen uses this to judge whether the document is usable.
    auto r = doc.find("reports");
    d.hasReports = r != doc.end() && !r->is_null();
  } catch (const client::jsonx::DecodeFail&) {
    return false;
  }
  return true;
}

}  // namespace

// ---- background tasks ----

struct WindowLogic::Tasks {
  struct One {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Guards ending, running and threads; cv is signalled when a task finishes and when shutdown
  // begins.
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  int running = 0;
  std::list<One> threads;

  // Joining under mu cannot deadlock: a task sets done while holding mu, so once done is seen here
  // that thread has already released the lock and has nothing left to wait for.
  void reap() {  // under mu
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done->load()) {
        it->t.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

void WindowLogic::startTask(std::function<void()> fn) { startTask(std::move(fn), true); }

// Once ending is set, new work is dropped silently. Uncounted tasks are the endless watchers; if
// they were counted, waitIdle could never see zero. Finished threads are joined here, at the next
// start, as well as in the destructor.
void WindowLogic::startTask(std::function<void()> fn, bool counted) {
  std::lock_guard<std::mutex> g(tasks_->mu);
  if (tasks_->ending) return;
  tasks_->reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists. A task that starts another one therefore raises the count
  // before its own share is taken off, and waitIdle sees no false zero in between.
  if (counted) ++tasks_->running;
  Tasks* t = tasks_.get();
  tasks_->threads.push_back(Tasks::One{std::thread([t, fn = std::move(fn), done, counted] {
                                         // Runs without the lock, so fn may itself call startTask
                                         // or pause. The bookkeeping after it needs mu, which the
                                         // starter still holds until the list entry is in place.
                                         fn();
                                         std::lock_guard<std::mutex> g(t->mu);
                                         if (counted) --t->running;
                                         done->store(true);
                                         t->cv.notify_all();
                                       }),
                                       done});
}

// Returns false if counted tasks are still running when the deadline passes.
bool WindowLogic::waitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> l(tasks_->mu);
  return tasks_->cv.wait_for(l, deadline, [this] { return tasks_->running == 0; });
}

// An interruptible sleep for tasks: true after the full time, false as soon as shutdown begins.
// Loops use the result as their condition to go on, which is what lets the destructor join them
// promptly.
bool WindowLogic::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(tasks_->mu);
  tasks_->cv.wait_for(l, d, [this] { return tasks_->ending; });
  return !tasks_->ending;
}

// ---- construction ----

WindowLogic::WindowLogic(WindowOptions o) : opt_(std::move(o)), tasks_(std::make_unique<Tasks>()) {
  static NullText nullText;
  static NullHost nullHost;
  if (!opt_.text) opt_.text = &nullText;
  if (!opt_.host) opt_.host = &nullHost;
  guard_ = std::make_unique<EndGuard>(opt_.host, ending_);
  opt_.host = guard_.get();
  AccountCalls& a = opt_.account;
  if (!a.prepare) a.prepare = client::Prepare;
  if (!a.load) a.load = client::Load;
  if (!a.screen) a.screen = client::Screen;
  if (!a.refreshReports) a.refreshReports = client::RefreshReports;
  if (!a.dismissReport) a.dismissReport = client::DismissReport;
  if (!a.submitReport) a.submitReport = client::SubmitReport;
  if (!a.redeem) a.redeem = client::Redeem;
  if (!a.pay) a.pay = client::Pay;
  if (!a.dropCard) a.dropCard = client::DropCard;
  TunnelCalls& t = opt_.tunnel;
  AppLink* link = opt_.link;
  if (!t.startTunnel) t.startTunnel = [link]() -> base::Error { return link ? link->startTunnel() : base::fail("down"); };
  if (!t.stopTunnel) t.stopTunnel = [link] { if (link) link->stopTunnel(); };
  // A window that is ending asks the service for nothing more.
  t.startTunnel = [this, start = std::move(t.startTunnel)]() -> base::Error {
    return ending_ ? base::fail("closed") : start();
  };
  t.stopTunnel = [this, stop = std::move(t.stopTunnel)] {
    if (!ending_) stop();
  };
  if (!t.serviceUp) t.serviceUp = [link] { return link && link->serviceUp.load(); };
  if (!t.serviceWaiting) t.serviceWaiting = [link] { return link && link->serviceWaiting.load(); };
  if (!opt_.resumeTunnel) opt_.resumeTunnel = [] { return resumeTunnel.load(); };
}

void WindowLogic::end() {
  ending_ = true;
  std::lock_guard<std::mutex> g(tasks_->mu);
  tasks_->ending = true;
  tasks_->cv.notify_all();
}

WindowLogic::~WindowLogic() {
  ending_ = true;
  std::list<Tasks::One> threads;
  {
    std::lock_guard<std::mutex> g(tasks_->mu);
    tasks_->ending = true;
    tasks_->cv.notify_all();
    threads.swap(tasks_->threads);
  }
  for (auto& one : threads) one.t.join();
  dropFonts(*opt_.text, fonts_);
}

double WindowLogic::now() const { return opt_.clock.now ? opt_.clock.now() : client::nowSeconds(); }

// ---- the shell's calls ----

void WindowLogic::start() {
  {
    // Set before the task starts, so a paint that comes before the account is loaded already has a
    // detail line to show.
    std::lock_guard<std::mutex> g(stateMu);
    state_.detail = "Загрузка";
  }
  startTask([this] { loadAccount(); });
}

int WindowLogic::paint(const os::Canvas& canvas, int dpi) {
  if (dpi < 96) dpi = 96;
  ensureFonts(*opt_.text, fonts_, dpi);
  fillBackground(canvas);
  drawField(canvas, dpi);
  // Copies the state once, so that the lock is not held while drawing and the whole frame shows
  // one moment even if a task changes the state meanwhile.
  ScreenSnap snap = snapshot();
  ComposeInput in;
  in.text = opt_.text;
  in.fonts = &fonts_;
  in.dpi = dpi;
  in.width = canvas.width;
  in.height = canvas.height;
  in.clock = &opt_.clock;
  in.refusal = client::Refusal();
  // Kept until the next paint: click, overHit and placeFields all read this frame. scrollY_ goes
  // in by reference and may come back lower.
  frame_ = compose(canvas, in, snap, scrollY_);
  contentHeight_ = frame_.contentHeight;
  return contentHeight_;
}

void WindowLogic::placeFields() {
  for (Field f : {Field::report, Field::code}) {
    auto it = frame_.fieldRects.find(f);
    // A field the last frame has no box for gets nullopt, which hides its control.
    opt_.host->placeField(f, it == frame_.fieldRects.end() ? std::nullopt : std::optional<RectI>(it->second));
  }
  // Focus is asked for by the click that opens the form but given here, after the control has been
  // placed and shown. The flag is cleared so later calls don't pull the focus back.
  if (focusReport_) {
    focusReport_ = false;
    opt_.host->focusField(Field::report);
  }
}

bool WindowLogic::overHit(int x, int y) const { return hitAt(frame_.hits, x, y) != nullptr; }

void WindowLogic::wheel(int delta) {
  // A positive delta scrolls up by half its value: 120 moves 60 pixels. Only the top is clamped
  // here; the lower end depends on the content height and is clamped by the next compose.
  scrollY_ -= delta / 2;
  if (scrollY_ < 0) scrollY_ = 0;
  opt_.host->invalidate();
}

void WindowLogic::onRefresh() {
  bool report, code;
  {
    // Background tasks cannot touch the edit controls, so they leave these flags. They are read
    // and reset in one locked step, and the host is called after the lock is released, since
    // stateMu is not recursive.
    std::lock_guard<std::mutex> g(stateMu);
    report = state_.clearReport;
    code = state_.clearCode;
    state_.clearReport = state_.clearCode = false;
  }
  if (report) opt_.host->setFieldText(Field::report, "");
  if (code) opt_.host->setFieldText(Field::code, "");
}

void WindowLogic::activated() {
  // Not forced, so switching to the window repeatedly asks the account layer no more often than
  // refreshAtMostEvery allows.
  startTask([this] { refreshAccount(false); });
}

void WindowLogic::click(int x, int y) {
  const Hit* h = hitAt(frame_.hits, x, y);
  if (!h) return;
  // Copied because h points into frame_.hits, which any paint replaces; a branch such as the popup
  // menu may outlast the frame.
  const std::string kind = h->kind, id = h->id;
  const RectI box = h->box;
  WindowHost& host = *opt_.host;
  if (kind == "power") {
    startTask([this] { onButton(); });
  } else if (kind == "menu") {
    openMenu(box);
  } else if (kind == "update") {
    if (opt_.startUpdate) opt_.startUpdate();
  } else if (kind == "report") {
    bool opened = false;
    {
      std::lock_guard<std::mutex> g(stateMu);
      // With reports full the form stays shut and no focus is requested. opened carries the
      // decision out of the lock.
      if (!state_.reportsFull) {
        state_.formOpen = true;
        state_.reportError.clear();
        opened = true;
      }
    }
    if (opened) focusReport_ = true;
    host.invalidate();
  } else if (kind == "closeform") {
    {
      std::lock_guard<std::mutex> g(stateMu);
      state_.formOpen = false;
      state_.reportError.clear();
      state_.clearReport = true;
    }
    host.postRefresh();
  } else if (kind == "send") {
    // The control may be read only on the UI thread, so its text is fetched here and handed to the
    // task by value.
    std::string text = host.fieldText(Field::report);
    startTask([this, text] { submitReport(text); });
  } else if (kind == "card") {
    startTask([this, id] { dismissReport(id); });
  } else if (kind == "opensub" || kind == "subback") {
    withState([&](WindowState& s) { s.plansOpen = kind == "opensub"; });
    host.invalidate();
  } else if (kind == "plan") {
    int months = 0;
    // Accepts one to eight digits, so "12" gives 12 and the largest value, 99999999, still fits an
    // int and stoi cannot throw. Anything else leaves months at 0.
    if (!id.empty() && id.size() < 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      months = std::stoi(id);
    withState([&](WindowState& s) { s.plan = months; });
    host.invalidate();
  } else if (kind == "buy") {
    int months = withState([](WindowState& s) { return s.plan; });
    startTask([this, months] { buyPlan(months); });
  } else if (kind == "dropcard") {
    startTask([this] { dropCard(); });
  } else if (kind == "code") {
    startTask([this] { copyCode(); });
  } else if (kind == "share") {
    startTask([this] { copyShare(); });
  } else if (kind == "redeem") {
    std::string text = host.fieldText(Field::code);
    startTask([this, text] { redeemFriend(text); });
  } else if (kind == "offer") {
    host.openLink(client::settings().siteURL + "/oferta.html");
  }
}

std::string WindowLogic::trayText() {
  std::string p = withState([](WindowState& s) { return s.phase; });
  if (p == "on") return "Кварнел — подключено";
  if (p == "wait") return "Кварнел — подключается";
  return "Кварнел — отключено";
}

std::vector<MenuItem> WindowLogic::trayMenu() {
  std::string state, phase;
  bool connecting;
  {
    std::lock_guard<std::mutex> g(stateMu);
    state = state_.state;
    phase = state_.phase;
    connecting = state_.connecting;
  }
  bool on = phase == "on";
  // Disconnecting is offered whatever the account state. Connecting needs "ready", or "down" or
  // empty, where onButton first tries to load the account. An "expired" account with the tunnel
  // off gets a grayed item.
  bool can = on || state == "ready" || state == "down" || state.empty();
  bool autostart = opt_.autoStartOn && opt_.autoStartOn();
  return {
      MenuItem{10, "Открыть"},
      MenuItem{11, on ? "Отключить" : "Подключить", false, connecting || !can},
      MenuItem{12, "Автозапуск", autostart},
      MenuItem{0, "", false, false, true},
      MenuItem{13, "Выйти"},
  };
}

void WindowLogic::trayCommand(int id) {
  // Only ids 11 and 12 from trayMenu have an effect here; 10 and 13 fall through.
  if (id == 11) {
    startTask([this] { onButton(); });
  } else if (id == 12) {
    if (opt_.setAutoStart) opt_.setAutoStart(!(opt_.autoStartOn && opt_.autoStartOn()));
  }
}

void WindowLogic::openMenu(const RectI& box) {
  bool autostart = opt_.autoStartOn && opt_.autoStartOn();
  std::vector<MenuItem> items{MenuItem{2, "Подписка"}, MenuItem{1, "Поддержка"}, MenuItem{3, "Автозапуск", autostart}};
  // Opens just below the clicked box. A dismissed menu returns 0, which matches no branch.
  int id = opt_.host->popupMenu(items, box.x, box.y + box.h);
  if (id == 2) {
    withState([](WindowState& s) { s.plansOpen = true; });
    opt_.host->invalidate();
  } else if (id == 1) {
    openSupport();
  } else if (id == 3) {
    if (opt_.setAutoStart) opt_.setAutoStart(!autostart);
  }
}

// ---- LinkWindow ----

PhaseView WindowLogic::phase() {
  std::lock_guard<std::mutex> g(stateMu);
  return PhaseView{state_.phase, state_.phaseNote, state_.connecting};
}

void WindowLogic::setPhase(const std::string& phase, const std::string& note) {
  {
    std::lock_guard<std::mutex> g(stateMu);
    state_.phase = phase;
    state_.phaseNote = note;
  }
  // Posted after the lock is released, so a refresh handled at once can take stateMu itself.
  opt_.host->postRefresh();
}

void WindowLogic::trayNote(const std::string& title, const std::string& text) { opt_.host->trayNote(title, text); }

// ---- state ----

ScreenSnap WindowLogic::snapshot() {
  std::lock_guard<std::mutex> g(stateMu);
  const WindowState& s = state_;
  ScreenSnap c;
  c.state = s.state;
  c.detail = s.detail;
  c.share = s.share;
  c.shareLabel = s.shareLabel;
  c.phaseNote = s.phaseNote;
  c.reportError = s.reportError;
  c.phase = s.phase;
  c.offer = s.offer;
  c.code = s.code;
  c.redeemNote = s.redeemNote;
  c.updateError = s.updateError;
  c.downloading = s.downloading;
  c.formOpen = s.formOpen;
  c.reportsFull = s.reportsFull;
  c.canRedeem = s.canRedeem;
  c.plansOpen = s.plansOpen;
  c.pay = s.pay;
  c.cardText = s.cardText;
  c.until = s.until;
  c.plan = s.plan;
  c.cards = s.cards;
  c.events = s.events;
  return c;
}

void WindowLogic::showView(const client::View& v) {
  {
    std::lock_guard<std::mutex> g(stateMu);
    takeView(state_, v);
    // An empty phase means nothing has been shown yet; the first view or document turns it into
    // "off", while a phase set by the tunnel is kept.
    if (state_.phase.empty()) state_.phase = "off";
  }
  opt_.host->postRefresh();
}

bool WindowLogic::showScreen(const std::string& document) {
  Decoded d;
  if (!decodeScreen(document, d)) return false;
  // A document that parses but has no detail, no share and no reports list is refused, so the
  // caller can fall back and the screen isn't blanked.
  if (d.detail.empty() && d.share.empty() && !d.hasReports) return false;
  // Keeps the last 200 cards: with 203, the first three are erased.
  if (d.cards.size() > maxCards) d.cards.erase(d.cards.begin(), d.cards.end() - maxCards);
  capEvents(d.events);
  for (auto& e : d.events) e.Title = capText(std::move(e.Title));
  for (auto& c : d.cards) {
    c.ID = capText(std::move(c.ID));
    c.Text = capText(std::move(c.Text));
    c.Note = capText(std::move(c.Note));
  }
  {
    std::lock_guard<std::mutex> g(stateMu);
    WindowState& s = state_;
    // An empty or "down" state in the document leaves the previous one in place, so a "ready"
    // window stays able to connect. The other fields are replaced even then.
    if (!d.state.empty() && d.state != "down") s.state = capText(d.state);
    s.detail = capText(d.detail);
    s.share = capText(d.share);
    s.offer = capText(d.offer);
    s.code = capText(d.code);
    s.canRedeem = d.canRedeem;
    s.cardText = capText(cardText(d.cardLast4, d.cardBrand));
    s.pay = d.pay;
    s.until = d.until;
    s.events = std::move(d.events);
    s.cards = std::move(d.cards);
    // Reads s.cards because d.cards was moved from just above. Either three listed cards or a
    // slots value of three or more closes the form.
    s.reportsFull = s.cards.size() >= 3 || d.slots >= 3;
    if (s.reportsFull) s.formOpen = false;
    if (s.phase.empty()) s.phase = "off";
  }
  opt_.host->postRefresh();
  return true;
}

client::Prepared WindowLogic::prepareAccount() {
  // Lets one prepare call run at a time. The lock is separate from stateMu, so painting goes on
  // while the account layer works.
  std::lock_guard<std::mutex> g(accountMu_);
  return opt_.account.prepare(opt_.dataDir);
}

void WindowLogic::startWatchers(bool reports) {
  // Only the first call starts anything, and its argument settles whether the reports loop exists;
  // loadAccount may run again from onButton.
  if (watchersStarted_.exchange(true)) return;
  if (reports) {
    startTask([this] {
      // Pauses before asking, because loadAccount has just fetched the same data. A round is
      // skipped while another action runs, and an unusable answer leaves the screen as it is.
      while (pause(opt_.reportsEvery)) {
        bool busy = withState([](WindowState& s) { return s.connecting || s.submitting || s.redeeming; });
        if (!busy) showScreen(opt_.account.refreshReports(opt_.dataDir));
      }
    }, false);
  }
  startTask([this] {
    while (pause(opt_.updateEvery)) refreshAccount(true);
  }, false);
}

void WindowLogic::loadAccount() {
  if (!opt_.dataDir.empty()) client::SetLog(opt_.dataDir);
  client::Prepared p = prepareAccount();
  // A required update ends loading here: no reports are fetched, only the update loop starts, and
  // no automatic connect follows.
  if (p.view.State == "update") {
    showView(p.view);
    noteUpdate();
    startWatchers(false);
    return;
  }
  // The full document is preferred; the prepared view is the fallback when it is unusable. This
  // must precede maybeLoginConnect, which reads the state stored here.
  if (!showScreen(opt_.account.refreshReports(opt_.dataDir))) showView(p.view);
  startWatchers(true);
  maybeLoginConnect();
}

void WindowLogic::maybeLoginConnect() {
  if (loginDone_) return;
  // A resume request skips the login and autostart conditions, but the account must still be ready
  // and the service not up.
  bool resume = opt_.resumeTunnel();
  if (!resume) {
    if (!opt_.loginStart) return;
    if (!opt_.autoStartOn || !opt_.autoStartOn()) return;
  }
  bool up = opt_.tunnel.serviceUp();
  bool go = withState([up](WindowState& s) { return s.state == "ready" && !up && !s.connecting; });
  if (!go) return;
  // Claimed only once every condition holds, so a try made before the account is ready doesn't use
  // up the single automatic connect. The exchange lets one of two simultaneous callers through.
  if (loginDone_.exchange(true)) return;
  client::logf("tun.start by=login resume=%v", resume);
  startTask([this] { onButton(); });
}

void WindowLogic::refreshAccount(bool force) {
  {
    // The time is stamped before the work, so calls arriving during a slow refresh are held back
    // too. A forced call passes the limit but also restarts the interval.
    std::lock_guard<std::mutex> g(refreshMu_);
    auto t = std::chrono::steady_clock::now();
    if (!force && lastRefresh_ && t - *lastRefresh_ < opt_.refreshAtMostEvery) return;
    lastRefresh_ = t;
  }
  if (withState([](WindowState& s) { return s.connecting || s.submitting || s.redeeming; })) return;
  client::Prepared p = prepareAccount();
  if (p.err) return;
  const client::View& v = p.view;
  if (v.State == "update") {
    showView(v);
    noteUpdate();
    return;
  }
  // Any other state is ignored, and the window goes on showing what it had.
  if (v.State != "ready" && v.State != "expired") return;
  {
    std::lock_guard<std::mutex> g(stateMu);
    takeView(state_, v);
  }
  opt_.host->postRefresh();
}

void WindowLogic::noteUpdate() {
  // Tested before the exchange, so the one balloon isn't spent while no icon can show it.
  if (!opt_.host->trayShown()) return;
  if (updateNoted_.exchange(true)) return;
  client::logf("update.required build=%d", buildNumber);
  opt_.host->trayNote("Необходимо обновление", "Поставьте новую версию Кварнел. Скачать — в окне программы.");
}

// ---- actions ----

void WindowLogic::onButton() {
  bool revived = false;
  bool up = false;
  {
    std::unique_lock<std::mutex> l(stateMu);
    WindowState& s = state_;
    if (!s.connecting && s.phase != "on" && (s.state == "down" || s.state.empty())) {
      auto p = opt_.account.load(opt_.dataDir);
      if (p && !p->Endpoint.empty() && client::viewOf(*p).State == "ready") {
        s.state = "ready";
        revived = true;
      } else {
        s.detail = "Загрузка";
        l.unlock();
        opt_.host->postRefresh();
        loadAccount();
        return;
      }
    }
    if (s.connecting || (s.phase != "on" && s.state != "ready")) return;
    s.connecting = true;
    up = opt_.tunnel.serviceUp();
  }
  struct Done {
    WindowLogic* w;
    bool revived;
    ~Done() {
      w->withState([](WindowState& s) { s.connecting = false; });
      if (revived) w->startTask([x = w] { x->refreshAccount(true); });
    }
  } done{this, revived};

  if (up) {
    opt_.tunnel.stopTunnel();
    setPhase("off", "");
    return;
  }
  setPhase("wait", "");
  base::Error err = opt_.tunnel.startTunnel();
  if (ending_) return;  // the answer came too late for anybody to see it
  if (err) {
    client::logf("tun.fail err=%v", err);
    setPhase("off", err.message() == "handshake" ? "Рукопожатие не прошло" : "Туннель не поднялся");
    return;
  }
  if (opt_.tunnel.serviceWaiting()) {
    setPhase("wait", restrictionNotice);
    return;
  }
  setPhase("on", "");
}

void WindowLogic::copyShare() {
  std::string share = withState([](WindowState& s) { return s.share; });
  if (share.empty() || !opt_.host->writeClipboard(share)) return;
  withState([](WindowState& s) { s.shareLabel = "Скопировано"; });
  opt_.host->postRefresh();
  // Holds this task, not the UI, while the changed label shows; shutdown cuts the wait short.
  pause(opt_.shareLabelFor);
  withState([](WindowState& s) { s.shareLabel = "Скопировать"; });
  opt_.host->postRefresh();
}

void WindowLogic::copyCode() {
  std::string code = withState([](WindowState& s) { return s.code; });
  if (!code.empty() && opt_.host->writeClipboard(code)) client::logf("sub.copy");
}

void WindowLogic::buyPlan(int months) {
  std::string url = opt_.account.pay(opt_.dataDir, months);
  if (url.empty()) return;
  openPay(url);
  startTask([this] {
    // Polls for the payment's effect in a task of its own, forced because the normal limit would
    // drop most rounds. It stops after payPollRounds or at shutdown.
    for (int i = 0; i < opt_.payPollRounds && pause(opt_.payPollEvery); ++i) refreshAccount(true);
  });
}

void WindowLogic::openPay(const std::string& url) {
  const client::Settings& st = client::settings();
  // Nothing is opened unless payHost accepts the address. The app-style window is tried first,
  // with the system's handler as the fallback.
  if (!payHost(url, st.siteURL, st.payDomains)) return;
  if (!opt_.host->openEdgeApp(url)) opt_.host->openLink(url);
}

void WindowLogic::dropCard() {
  if (!opt_.account.dropCard(opt_.dataDir)) return;
  withState([](WindowState& s) {
    s.pay = false;
    s.cardText.clear();
  });
  opt_.host->postRefresh();
}

void WindowLogic::redeemFriend(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(stateMu);
    // Blank text returns before the flag is set, so redeeming is raised only when a request really
    // follows.
    if (state_.redeeming || trimSpace(text).empty()) return;
    state_.redeeming = true;
  }
  std::string answer = opt_.account.redeem(opt_.dataDir, text);
  {
    std::lock_guard<std::mutex> g(stateMu);
    state_.redeeming = false;
    state_.redeemNote = capText(answer);
    // rfind at position 0 is a "starts with" test. Only an answer beginning with this phrase
    // empties the field; after any other, the typed code stays for correction.
    state_.clearCode = answer.rfind("Код принят", 0) == 0;
  }
  // showScreen posts a refresh itself when it succeeds, so one is posted here only when it refuses
  // the document.
  if (!showScreen(opt_.account.screen(opt_.dataDir))) opt_.host->postRefresh();
}

void WindowLogic::submitReport(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(stateMu);
    if (state_.submitting) return;
    state_.submitting = true;
  }
  std::string reply = opt_.account.submitReport(opt_.dataDir, text);
  json r = client::jsonx::parse(reply);
  bool ok = false;
  std::string err;
  if (!r.is_discarded() && r.is_object()) {
    auto o = r.find("ok");
    // Only a JSON true counts as success. An unreadable reply leaves ok false and err empty, which
    // yields the general failure text below.
    ok = o != r.end() && o->is_boolean() && o->get<bool>();
    auto e = r.find("error");
    if (e != r.end() && e->is_string()) err = trimSpace(e->get<std::string>());
  }
  if (ok) {
    {
      std::lock_guard<std::mutex> g(stateMu);
      state_.reportError.clear();
      state_.formOpen = false;
      state_.clearReport = true;
    }
    // The form closes even when the fresh document is unusable.
    if (!showScreen(opt_.account.screen(opt_.dataDir))) opt_.host->postRefresh();
  } else {
    {
      std::lock_guard<std::mutex> g(stateMu);
      state_.reportError = err.empty() ? "Не отправилось" : capText(err);
      // The limit is recognised by this phrase in the error text, so the wording must match what
      // the account layer sends.
      if (state_.reportError.find("Три обращения") != std::string::npos) {
        state_.reportsFull = true;
        state_.formOpen = false;
      }
    }
    opt_.host->postRefresh();
  }
  // Lowered last, after the new screen is stored, so the polling loops stay out until the
  // submission is finished.
  withState([](WindowState& s) { s.submitting = false; });
}

void WindowLogic::dismissReport(const std::string& id) {
  if (id.empty()) return;
  showScreen(opt_.account.dismissReport(opt_.dataDir, id));
}

void WindowLogic::openSupport() {
  // Subject and body hold spaces, Cyrillic and line breaks, which a mailto address can carry only
  // in escaped form.
  opt_.host->openLink("mailto:" + client::settings().supportMail + "?subject=" +
                      escapeQuery("Обращение в поддержку Кварнел") + "&body=" +
                      escapeQuery("Напишите здесь Ваш вопрос:\r\n\r\n"));
}

}  // namespace program
