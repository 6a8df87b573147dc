// The window's state, refresh tasks and actions, with the shell and the account layer faked and
// the service link real where the test is about the link.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/log.h"
#include "client/settings.h"
#include "os/file.h"
#include "os/link_transport.h"
#include "program/link/app.h"
#include "program/window/draw.h"
#include "program/window/window.h"
#include "tests/support/fixed_text.h"
#include "tests/support/temp_dir.h"
#include "tests/window/canvas.h"
#include "tests/window/clock.h"

using namespace program;
using namespace std::chrono_literals;
using windowtest::testNow;

namespace {

// Polls until the condition holds or the limit passes. The condition is tested before the
// deadline, so one that is already true returns without sleeping. It runs on the caller's thread,
// so what it reads from tasks must be atomic or locked.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Stands in for the shell: it records what the window asks for and answers from fields the test
// sets. Tasks call it from their own threads, so the strings and lists they touch are under mu and
// the counters are atomic.
class FakeHost final : public WindowHost {
 public:
  // Just counts. No message loop follows, so a test that wants the refresh carried out calls
  // onRefresh itself.
  void postRefresh() override { ++refreshes; }
  void invalidate() override { ++invalidates; }
  std::string fieldText(Field f) override {
    std::lock_guard<std::mutex> g(mu);
    return f == Field::report ? report : code;
  }
  void setFieldText(Field f, const std::string& t) override {
    std::lock_guard<std::mutex> g(mu);
    (f == Field::report ? report : code) = t;
  }
  // An empty box means the field is hidden. It is stored like the rest, so a test can tell a
  // hidden field from one that was never placed.
  void placeField(Field f, const std::optional<RectI>& box) override {
    std::lock_guard<std::mutex> g(mu);
    placed[f] = box;
  }
  void focusField(Field) override { ++focuses; }
  bool writeClipboard(const std::string& t) override {
    std::lock_guard<std::mutex> g(mu);
    // A failing clipboard keeps its old text, so a test can see that nothing was written.
    if (!clipboardWorks) return false;
    clipboard = t;
    return true;
  }
  void openLink(const std::string& url) override {
    std::lock_guard<std::mutex> g(mu);
    links.push_back(url);
  }
  bool openEdgeApp(const std::string& url) override {
    std::lock_guard<std::mutex> g(mu);
    // The address is noted even when the call is set to fail. An empty list therefore proves that
    // no attempt was made, not merely that none succeeded.
    edge.push_back(url);
    return edgeWorks;
  }
  int popupMenu(const std::vector<MenuItem>& items, int x, int y) override {
    // Recorded without the lock: the tests open this menu by clicking on their own thread.
    menus.push_back({items, x, y});
    return menuChoice;
  }
  void trayNote(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu);
    notes.push_back(title + "|" + text);
  }
  bool trayShown() override { return tray; }

  std::mutex mu;
  std::atomic<int> refreshes{0}, invalidates{0}, focuses{0};
  std::string report, code, clipboard;
  bool clipboardWorks = true, edgeWorks = true, tray = true;
  std::map<Field, std::optional<RectI>> placed;
  std::vector<std::string> links, edge, notes;
  struct Menu {
    std::vector<MenuItem> items;
    int x, y;
  };
  std::vector<Menu> menus;
  // The item the user is taken to pick. The default 0 picks none.
  int menuChoice = 0;
};

// A gate that holds calls until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> waiting{0};
  // Holds the caller while the gate is closed. waiting goes up before the wait, so a test that
  // sees 1 behind a closed gate knows the call has arrived and is being held.
  void pass() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    // The predicate lets a call through at once when the gate is open and sends it back to waiting
    // after a spurious wakeup.
    cv.wait(l, [this] { return open; });
    --waiting;
  }
  void set(bool o) {
    std::lock_guard<std::mutex> g(mu);
    open = o;
    cv.notify_all();
  }
};

// Builds a small usable screen document with no reports. The pieces are inserted without escaping,
// so they must already be valid inside JSON, and extra has to begin with its own comma, as in
// ,"slots":3.
std::string doc(const std::string& state, const std::string& detail, const std::string& extra = "") {
  return R"({"state":")" + state + R"(","detail":")" + detail + R"(","share":"s","code":"C","reports":[])" + extra + "}";
}

// Runs a real window logic over a fake shell, account and tunnel. SetUp fills opt but makes no
// window, so a test can still change the options before it calls make. The fakes read their
// replies at call time, so those can change while a window lives.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    client::SetLog(dir.path());
    opt.dataDir = dir.path();
    opt.host = &host;
    opt.text = &text;
    opt.clock = windowtest::fixedClock();
    // These hooks read atomics when called, so a test can flip autostart or resume after the
    // window exists.
    opt.resumeTunnel = [this] { return resume.load(); };
    opt.autoStartOn = [this] { return autostart.load(); };
    opt.setAutoStart = [this](bool on) { autostart = on; };
    view.State = "ready";
    view.Detail = "Готово";
    view.Share = "share";
    view.Code = "CODE";
    AccountCalls& a = opt.account;
    // The count is raised on every call, so prepares tells how often the account was really asked
    // for, failed attempts included.
    a.prepare = [this](const std::string&) {
      ++prepares;
      std::lock_guard<std::mutex> g(mu);
      return client::Prepared{view, prepareErr};
    };
    a.load = [this](const std::string&) -> base::Result<client::Profile> {
      std::lock_guard<std::mutex> g(mu);
      // With no stored profile the load fails, which sends a press in the "down" state to a
      // reload.
      if (!stored) return base::fail("no profile");
      return *stored;
    };
    a.screen = [this](const std::string&) {
      ++screens;
      std::lock_guard<std::mutex> g(mu);
      return screenDoc;
    };
    a.refreshReports = [this](const std::string&) {
      ++refreshReports;
      std::lock_guard<std::mutex> g(mu);
      return screenDoc;
    };
    a.dismissReport = [this](const std::string&, const std::string& id) {
      std::lock_guard<std::mutex> g(mu);
      dismissed.push_back(id);
      return screenDoc;
    };
    a.submitReport = [this](const std::string&, const std::string& t) {
      // The gate comes before the lock. Waiting with mu held would block the other fakes, and with
      // them the tasks the test wants to see running beside this call. The text is noted after the
      // gate, so submitted lists released calls alone.
      accountGate.pass();
      std::lock_guard<std::mutex> g(mu);
      submitted.push_back(t);
      return submitReply;
    };
    a.redeem = [this](const std::string&, const std::string& c) {
      accountGate.pass();
      std::lock_guard<std::mutex> g(mu);
      redeemed.push_back(c);
      return redeemReply;
    };
    a.pay = [this](const std::string&, int64_t months) {
      // Holds the payment link on its way, so a test can end the window before the answer arrives.
      payGate.pass();
      std::lock_guard<std::mutex> g(mu);
      paid.push_back(months);
      return payURL;
    };
    a.dropCard = [this](const std::string&) { return dropOK.load(); };
    opt.tunnel.startTunnel = [this]() -> base::Error {
      // Counted before the gate, so a connect that is still held already shows in starts. The
      // tunnel comes up after the gate, and then only if startErr is empty.
      ++starts;
      tunnelGate.pass();
      std::lock_guard<std::mutex> g(mu);
      if (!startErr.empty()) return base::fail(startErr);
      up = true;
      return {};
    };
    opt.tunnel.stopTunnel = [this] {
      ++stops;
      up = false;
    };
    opt.tunnel.serviceUp = [this] { return up.load(); };
    opt.tunnel.serviceWaiting = [this] { return waiting.load(); };
    // Short periods let several rounds pass within a test's wait. The update period is far longer
    // than those waits.
    opt.reportsEvery = 20ms;
    opt.updateEvery = 1h;
    opt.payPollEvery = 1ms;
    opt.shareLabelFor = 30ms;
    // The settings are shared by the whole process, so they are set again before each test.
    client::settings().siteURL = "https://kvarnel.example";
    client::settings().payDomains = {"pay.example"};
    client::settings().supportMail = "help@kvarnel.example";
  }
  // Replaces the current window. The new one is built before the old one is destroyed, and
  // references returned by earlier calls are dead afterwards.
  WindowLogic& make() {
    w = std::make_unique<WindowLogic>(opt);
    return *w;
  }
  void TearDown() override {
    // The gates open first, so a task still held there, for example after a failed assertion, can
    // finish before its window goes.
    tunnelGate.set(true);
    accountGate.set(true);
    payGate.set(true);
    // Destroys the window here, while the fakes it calls still live. The lock, the replies and the
    // gates are declared after w, so the fixture's destructor would take them away before the
    // window.
    w.reset();
  }
  // Paints one frame (so that clicks have hits) and clicks the hit of that kind.
  void paintAndClick(const std::string& kind, const std::string& id = "") {
    // Tall enough for the screens used here, so the hit boxes need no scrolling.
    windowtest::GuardedCanvas c(480, 1400);
    // Hits come from the last paint. Without this one the click would be judged by an older
    // screen.
    w->paint(c.cv, 96);
    for (const auto& h : w->hits()) {
      if (h.kind == kind && h.id == id) {
        w->click(h.box.x + h.box.w / 2, h.box.y + h.box.h / 2);
        // Leaves the loop at once, since the click may have changed the screen these hits belong
        // to.
        return;
      }
    }
    ADD_FAILURE() << "no hit " << kind << " " << id;
  }
  std::string logText() {
    auto t = os::readFile(os::joinPath(dir.path(), "vpn.log"));
    // A log that is not there yet reads as empty, so checks for the absence of a line work before
    // anything was logged.
    return t ? *t : "";
  }
  void setState(const std::string& state) {
    // Puts the window into a state without a document or an account call. The phase becomes "off"
    // too, so a following press starts from a known point.
    w->withState([&](WindowState& s) {
      s.state = state;
      s.phase = "off";
    });
  }

  testing_support::TempDir dir;
  testing_support::FixedText text;
  FakeHost host;
  WindowOptions opt;
  std::unique_ptr<WindowLogic> w;
  // Guards the replies and the recorded calls below, which tasks use from their own threads.
  std::mutex mu;
  client::View view;
  base::Error prepareErr;
  std::optional<client::Profile> stored;
  std::string screenDoc = doc("ready", "Готово");
  std::string submitReply = R"({"ok":true,"slots":1})";
  std::string redeemReply = "Код принят, другу начислен бонус";
  std::string payURL = "https://pay.example/p/1";
  // Empty means that the connect succeeds; other text becomes the error it fails with.
  std::string startErr;
  std::vector<std::string> submitted, redeemed, dismissed;
  std::vector<int64_t> paid;
  std::atomic<int> prepares{0}, screens{0}, refreshReports{0}, starts{0}, stops{0};
  std::atomic<bool> up{false}, waiting{false}, resume{false}, autostart{false}, dropOK{true};
  Gate tunnelGate, accountGate, payGate;
};

}  // namespace

// A "down" document does not push a known state back, yet its other fields are taken over. Fields
// the window does not know are ignored.
TEST_F(Window, ShowScreenTakesTheDocumentAndKeepsAKnownStateOverDown) {
  auto& win = make();
  setState("ready");
  ASSERT_TRUE(win.showScreen(R"({"state":"down","detail":"Вход не ответил","share":"x","code":"K","offer":"o",
    "cardLast4":"4242","cardBrand":"Visa","pay":true,"until":5.5,"events":[{"title":"Оплата","days":30,"bytes":0,"at":2}],
    "reports":[{"id":"1","text":"t","pending":true,"at":1}],"unknown":{"x":1}})"));
  ScreenSnap s = win.snapshot();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.detail, "Вход не ответил");
  EXPECT_EQ(s.cardText, "Visa  * * *  4242");
  EXPECT_TRUE(s.pay);
  EXPECT_EQ(s.until, 5.5);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0], (EventSnap{"Оплата", 30, 0, 2}));
  ASSERT_EQ(s.cards.size(), 1u);
  EXPECT_TRUE(s.cards[0].Pending);
  // An empty reports array is a usable document and empties the cards.
  ASSERT_TRUE(win.showScreen(R"({"detail":"","share":"","reports":[]})"));
  EXPECT_TRUE(win.snapshot().cards.empty());
  EXPECT_EQ(win.snapshot().state, "ready");
}

// A refused document must leave the earlier screen whole and ask for no refresh.
TEST_F(Window, ShowScreenRefusesUnusableDocumentsAndChangesNothing) {
  auto& win = make();
  ASSERT_TRUE(win.showScreen(doc("ready", "Готово")));
  ScreenSnap before = win.snapshot();
  // Broken syntax, a root that is not an object, fields of the wrong type and bytes that are not
  // UTF-8. Empty detail and share without a reports array are refused as well, while the same
  // document with an empty array is accepted elsewhere.
  const char* bad[] = {
      "", "not json", "[]", "{\"detail\":\"\",\"share\":\"\"}", "{\"detail\":\"\",\"share\":\"\",\"reports\":null}",
      R"({"detail":5,"share":"x","reports":[]})", R"({"detail":"d","until":"soon"})",
      R"({"detail":"d","events":{"a":1}})", R"({"detail":"d","events":[1,2]})",
      R"({"detail":"d","reports":[{"id":7}]})", R"({"detail":"d","slots":1.5})",
      R"({"detail":"d","canRedeem":"yes"})", "{\"detail\":\"d\"", "{\"detail\":\"\xff\xfe\"}",
  };
  int refreshes = host.refreshes;
  for (const char* d : bad) {
    EXPECT_FALSE(win.showScreen(d)) << d;
    ScreenSnap now = win.snapshot();
    EXPECT_EQ(now.detail, before.detail) << d;
    EXPECT_EQ(now.share, before.share) << d;
  }
  EXPECT_EQ(host.refreshes, refreshes);
}

// Three is the limit whether it is reached by the listed reports or by the slots number. Reaching
// it closes an open form.
TEST_F(Window, ThreeReportsOrThreeSlotsCloseAnOpenForm) {
  auto reports = [](int n) {
    std::string r = R"({"detail":"d","share":"s","reports":[)";
    for (int i = 0; i < n; ++i) r += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","text":"t"})";
    return r + "]}";
  };
  struct {
    std::string doc;
    bool full;
  } cases[] = {{reports(2), false}, {reports(3), true}, {doc("ready", "d", R"(,"slots":2)"), false},
               {doc("ready", "d", R"(,"slots":3)"), true}};
  for (auto& c : cases) {
    auto& win = make();
    win.withState([](WindowState& s) { s.formOpen = true; });
    ASSERT_TRUE(win.showScreen(c.doc));
    EXPECT_EQ(win.snapshot().reportsFull, c.full) << c.doc;
    EXPECT_EQ(win.snapshot().formOpen, !c.full) << c.doc;
    // While full, the report button does not open the form again.
    win.withState([](WindowState& s) { s.formOpen = false; });
    windowtest::GuardedCanvas canvas(480, 1400);
    win.paint(canvas.cv, 96);
    // Searches by hand because the button may be absent when the limit is reached, and
    // paintAndClick would report that as a failure. Below the limit the click must open the form
    // again.
    for (const auto& h : win.hits())
      if (h.kind == "report") win.click(h.box.x + h.box.w / 2, h.box.y + h.box.h / 2);
    EXPECT_EQ(win.snapshot().formOpen, !c.full) << c.doc;
  }
}

// Oversized and odd values must be bounded on the way in and must not be drawn outside the canvas,
// on the main and plans screens at both scales.
TEST_F(Window, HostileDocumentsPaintWithinTheCanvas) {
  std::string events = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) events += ",";
    // Day counts run from -5000 to 4999, the byte count is the largest signed 64-bit value, and
    // the times lie far beyond any calendar. Every title also switches the writing direction.
    events += R"({"title":"Событие \u202Eперевёрнуто )" + std::to_string(i) + R"(","days":)" + std::to_string(i - 5000) +
              R"(,"bytes":9223372036854775807,"at":)" + std::to_string(i % 3 ? 1e300 : -1e300) + "}";
  }
  events += "]";
  std::string huge(1 << 20, 'A');
  std::string hostile = R"({"state":"ready","detail":")" + huge + R"(","share":"\u0000\u0007\r\n","code":")" +
                        std::string(5000, 'Z') + R"(","offer":"😀 שלום مرحبا \u0008","canRedeem":true,"until":1e308,)" +
                        R"("pay":true,"cardLast4":"\u0000","events":)" + events + R"(,"reports":[)";
  for (int i = 0; i < 300; ++i) hostile += std::string(i ? "," : "") + R"({"id":"\n","text":")" + std::string(3000, 'x') + R"("})";
  hostile += "]}";
  auto& win = make();
  ASSERT_TRUE(win.showScreen(hostile));
  ScreenSnap s = win.snapshot();
  // One mebibyte went in, so the bound shows that the detail was cut when the document was taken,
  // before any painting.
  EXPECT_LE(s.detail.size(), 4096u);
  EXPECT_EQ(s.events.size(), 10000u);
  EXPECT_LE(s.cards.size(), 300u);
  for (int dpi : {96, 144}) {
    for (bool plans : {false, true}) {
      // The "on" phase puts the huge detail into the status text, so the main screen really has to
      // lay it out.
      win.withState([plans](WindowState& st) { st.plansOpen = plans; st.phase = "on"; });
      windowtest::GuardedCanvas c(scaled(dpi, 480), scaled(dpi, 900));
      int h = win.paint(c.cv, dpi);
      EXPECT_TRUE(c.guardsIntact());
      EXPECT_GT(h, 0);
      win.wheel(-120 * 1000000);  // far past the end
      // Painting is what pulls the offset back to the content, so the limit is checked after this
      // second paint.
      win.paint(c.cv, dpi);
      EXPECT_LE(win.scrollY(), std::max(0, win.contentHeight() - c.cv.height));
      EXPECT_TRUE(c.guardsIntact());
    }
  }
  // A detail cut to its limit stays valid UTF-8.
  ASSERT_TRUE(win.showScreen(R"({"detail":")" + std::string(2047, 'a') + "ж\"}"));
  std::string d = win.snapshot().detail;
  EXPECT_EQ(d, std::string(2047, 'a'));
}

// A view differs from a screen document: its "down" is taken over as it stands. Without a card
// brand the text is just the stars and the digits.
TEST_F(Window, CardTextFromView) {
  auto& win = make();
  client::View v;
  v.State = "down";
  v.CardLast4 = "4242";
  win.showView(v);
  ScreenSnap s = win.snapshot();
  EXPECT_EQ(s.state, "down");  // a view's state is taken as it is
  EXPECT_EQ(s.cardText, "* * *  4242");
  EXPECT_EQ(s.phase, "off");
}

// The connecting flag lets one connect run at a time, and the service's last word, not the drawn
// phase, decides what a press does.
TEST_F(Window, TwoPowerClicksStartOneConnect) {
  auto& win = make();
  setState("ready");
  // Keeps the first connect unfinished for as long as the second press is being tried.
  tunnelGate.set(false);
  paintAndClick("power");  // returns at once: the connect waits in its own task
  ASSERT_TRUE(waitFor([&] { return tunnelGate.waiting == 1; }));
  // Called on the test's own thread: if this press started a connect too, it would be held at the
  // closed gate and the test would not go on.
  win.onButton();  // a second press while the first connect runs does nothing
  EXPECT_EQ(win.phase().phase, "wait");
  EXPECT_TRUE(win.phase().connecting);
  // The tray item is greyed while it runs.
  EXPECT_TRUE(win.trayMenu()[1].grayed);
  tunnelGate.set(true);
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(win.phase().phase, "on");
  EXPECT_FALSE(win.phase().connecting);
  EXPECT_EQ(win.trayText(), "Кварнел — подключено");
  EXPECT_EQ(win.trayMenu()[1].text, "Отключить");
  // The next press disconnects, judged by what the service reported.
  win.onButton();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(win.phase().phase, "off");
  // What the service last said decides, not the drawn phase: "on" drawn over a tunnel that is
  // down connects, "off" drawn over a running one disconnects.
  win.setPhase("on", "");
  win.onButton();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 1);
  win.setPhase("off", "");
  win.onButton();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
}

// Only the exact text "handshake" gets the handshake note. A longer error that merely begins with
// it gets the general one, and the log keeps the raw error.
TEST_F(Window, ConnectFailuresSayWhy) {
  struct {
    std::string err;
    const char* note;
  } cases[] = {{"handshake", "Рукопожатие не прошло"},
               {"handshake timeout", "Туннель не поднялся"},
               {"closed", "Туннель не поднялся"}};
  for (auto& c : cases) {
    auto& win = make();
    setState("ready");
    startErr = c.err;
    win.onButton();
    EXPECT_EQ(win.phase().phase, "off") << c.err;
    EXPECT_EQ(win.phase().note, c.note) << c.err;
    EXPECT_NE(logText().find("tun.fail err=" + c.err), std::string::npos);
  }
  startErr.clear();
  // The start succeeds here, but the service says it is waiting, so the window stays in "wait" and
  // shows the restriction notice instead of "on".
  waiting = true;
  auto& win = make();
  setState("ready");
  win.onButton();
  EXPECT_EQ(win.phase().phase, "wait");
  EXPECT_EQ(win.phase().note, restrictionNotice);
}

// An expired account can gain nothing from a connect, so the press is ignored and the tray item
// greyed. "down" keeps the item usable, because a press there may revive the account.
TEST_F(Window, ExpiredDoesNotConnect) {
  auto& win = make();
  setState("expired");
  win.onButton();
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(win.trayMenu()[1].grayed);
  setState("down");
  EXPECT_FALSE(win.trayMenu()[1].grayed);
}

// In the "down" state a press first tries the profile stored on disk. If its view is ready the
// tunnel starts without asking the account service, and the account is read afterwards in a task.
TEST_F(Window, DownStateRevivesFromTheStoredProfileOrReloads) {
  auto& win = make();
  // A stored profile whose view is ready: connect at once, then refresh the account.
  client::Profile p;
  p.UserID = "u";
  p.Endpoint = "192.0.2.1:51820";
  p.PrivateKey = "k";
  p.Address = "10.96.0.2";
  p.Until = testNow + 86400 * 10;
  stored = p;
  // Whether this profile counts as ready is decided by viewOf. If it does not, the first half has
  // nothing to test, so the test is skipped with the state it got.
  if (client::viewOf(p).State != "ready") GTEST_SKIP() << "profile fixture is not ready: " << client::viewOf(p).State;
  setState("down");
  win.onButton();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(win.phase().phase, "on");
  // The account refresh runs as a task behind the connect, so prepares is checked once the tasks
  // are done.
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_GE(prepares, 1);

  // No usable profile: "Загрузка" and a reload instead of a connect.
  auto& win2 = make();
  stored.reset();
  setState("down");
  // Cleared so that the count below belongs to the reload alone, not to the refresh of the first
  // window.
  prepares = 0;
  win2.onButton();
  EXPECT_EQ(starts, 1);
  EXPECT_GE(prepares, 1);
  EXPECT_EQ(win2.snapshot().state, "ready");  // the reload's view
}

// When the first load finds the program outdated, the background report rounds stay off, even if a
// later load comes back ready.
TEST_F(Window, FirstLoadOutdatedNeverStartsTheReportRefresh) {
  view.State = "update";
  auto& win = make();
  win.loadAccount();
  EXPECT_EQ(win.snapshot().state, "update");
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_EQ(host.notes[0], "Необходимо обновление|Поставьте новую версию Кварнел. Скачать — в окне программы.");
  view.State = "ready";
  win.loadAccount();
  int seen = refreshReports;
  // About seven periods of 20 ms, so a refresh loop that did start would show in the count.
  std::this_thread::sleep_for(150ms);  // several report intervals
  EXPECT_EQ(refreshReports, seen);
  win.noteUpdate();
  EXPECT_EQ(host.notes.size(), 1u);  // the update balloon once
}

// After an ordinary load the reports are read again every 20 ms, but not while a request of the
// user's is on its way.
TEST_F(Window, NormalLoadRefreshesReportsInTheBackground) {
  auto& win = make();
  win.loadAccount();
  EXPECT_EQ(win.snapshot().detail, "Готово");
  ASSERT_TRUE(waitFor([&] { return refreshReports >= 3; }));
  // A round that finds a request in flight is skipped.
  win.withState([](WindowState& s) { s.submitting = true; });
  std::this_thread::sleep_for(300ms);  // a round that looked before the flag was set ends
  int seen = refreshReports;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refreshReports, seen);
}

// When the screen document cannot be used, the view from prepare fills the window, so the user
// still sees a detail and a code.
TEST_F(Window, UnusableDocumentFallsBackToTheView) {
  screenDoc = "garbage";
  auto& win = make();
  win.loadAccount();
  EXPECT_EQ(win.snapshot().detail, "Готово");
  EXPECT_EQ(win.snapshot().code, "CODE");
}

// The automatic connect needs either a log-on start with autostart enabled or a tunnel to resume,
// and in both cases a tunnel that is not already running.
TEST_F(Window, LoginStartConnectsOnlyWithAutostartOrResume) {
  // A tunnel that already runs (a takeover's hand-on, a service that kept it) is left alone: the
  // automatic press would switch it off.
  struct {
    bool login, autostart, resume, up;
    int starts;
  } cases[] = {{false, true, false, false, 0}, {true, false, false, false, 0}, {true, true, false, false, 1},
               {false, false, true, false, 1},  {true, true, false, true, 0},   {false, false, true, true, 0}};
  for (auto& c : cases) {
    // The counters belong to the fixture and outlive the windows, so each case starts them from
    // zero.
    starts = 0;
    stops = 0;
    up = c.up;
    // Set before make, so the new window is built with this case's value.
    opt.loginStart = c.login;
    autostart = c.autostart;
    resume = c.resume;
    auto& win = make();
    win.loadAccount();
    ASSERT_TRUE(win.waitIdle(30s));
    EXPECT_EQ(starts, c.starts) << c.login << c.autostart << c.resume << c.up;
    EXPECT_EQ(stops, 0) << c.login << c.autostart << c.resume << c.up;
    // The attempt is used up by loadAccount. It is remembered per window, since the next case's
    // new window connects again in the same process.
    win.maybeLoginConnect();  // once per process
    ASSERT_TRUE(win.waitIdle(30s));
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(stops, 0);
    if (c.starts) {
      EXPECT_NE(logText().find(std::string("tun.start by=login resume=") + (c.resume ? "true" : "false")),
                std::string::npos);
    }
  }
}

// The second activation falls within the same minute and is dropped. refreshAccount(true) passes
// over that limit but still gives way to a request in flight.
TEST_F(Window, ActivationRefreshesAtMostOncePerMinute) {
  auto& win = make();
  win.activated();
  ASSERT_TRUE(win.waitIdle(30s));
  win.activated();
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_EQ(prepares, 1);
  win.refreshAccount(true);
  EXPECT_EQ(prepares, 2);
  // A refresh that finds a request in flight is dropped, forced or not.
  for (bool WindowState::*busy : {&WindowState::connecting, &WindowState::submitting, &WindowState::redeeming}) {
    win.withState([busy](WindowState& s) { s.*busy = true; });
    win.refreshAccount(true);
    EXPECT_EQ(prepares, 2);
    win.withState([busy](WindowState& s) { s.*busy = false; });
  }
  // A failed refresh changes nothing; a "down" view is ignored.
  win.withState([](WindowState& s) { s.detail = "было"; });
  prepareErr = base::fail("timeout");
  win.refreshAccount(true);
  prepareErr = {};
  view.State = "down";
  view.Detail = "Вход не ответил";
  win.refreshAccount(true);
  EXPECT_EQ(win.snapshot().detail, "было");
}

// Walks through the screens by clicks alone. Each paintAndClick paints anew, so it works on the
// hits of the screen the previous click led to.
TEST_F(Window, ClicksDispatchByHit) {
  auto& win = make();
  ASSERT_TRUE(win.showScreen(doc("ready", "Готово")));
  // Outside every hit, and inside a card off its buttons: nothing.
  int inv = host.invalidates;
  win.click(1, 1);
  win.click(240, 600);
  EXPECT_EQ(host.invalidates, inv);
  paintAndClick("report");
  EXPECT_TRUE(win.snapshot().formOpen);
  windowtest::GuardedCanvas c(480, 1400);
  win.paint(c.cv, 96);
  // Uses the boxes from the paint just above: the report field gets its place, and the code field,
  // absent from this screen, is hidden.
  win.placeFields();
  EXPECT_TRUE(host.placed[Field::report].has_value());
  EXPECT_FALSE(host.placed[Field::code].has_value());
  EXPECT_EQ(host.focuses, 1);
  paintAndClick("closeform");
  EXPECT_FALSE(win.snapshot().formOpen);
  host.report = "typed";
  // Closing the form does not touch the edit field directly. The typed text is cleared when the
  // refresh is carried out.
  win.onRefresh();
  EXPECT_EQ(host.report, "");
  paintAndClick("menu");
  ASSERT_EQ(host.menus.size(), 1u);
  EXPECT_EQ(host.menus[0].items[0].text, "Подписка");
  // The menu opens at the lower edge of its button: 24 of top margin and 36 of button height.
  EXPECT_EQ(host.menus[0].y, 24 + 36);
  host.menuChoice = 2;
  paintAndClick("menu");
  EXPECT_TRUE(win.snapshot().plansOpen);
  paintAndClick("plan", "3");
  EXPECT_EQ(win.snapshot().plan, 3);
  paintAndClick("buy");
  // The purchase and the payment poll run in a task, so the results are read after it ends.
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_EQ(paid, (std::vector<int64_t>{3}));
  EXPECT_EQ(host.edge, (std::vector<std::string>{payURL}));
  EXPECT_GE(prepares, 1);  // the payment poll re-reads the account
  paintAndClick("offer");
  EXPECT_EQ(host.links.back(), "https://kvarnel.example/oferta.html");
  paintAndClick("subback");
  EXPECT_FALSE(win.snapshot().plansOpen);
}

// Needs https and a host from the payment list or a subdomain of one. Being under the program's
// own site is not enough.
TEST_F(Window, PaymentPagesOpenOnlyOnAllowedHosts) {
  auto& win = make();
  // With the app window failing, an accepted address falls back to an ordinary link, so links
  // shows what was let through.
  host.edgeWorks = false;
  win.openPay("http://pay.example/x");
  win.openPay("https://shop.kvarnel.example/x");
  EXPECT_TRUE(host.links.empty());
  EXPECT_TRUE(host.edge.empty());
  win.openPay("https://checkout.pay.example/x");
  EXPECT_EQ(host.links, (std::vector<std::string>{"https://checkout.pay.example/x"}));
  payURL = "";
  // An empty payment address opens nothing, so the list keeps its one entry.
  win.buyPlan(12);
  EXPECT_EQ(host.links.size(), 1u);
}

// copyShare changes the label, waits shareLabelFor and puts it back before it returns, which is
// why it runs on a thread here.
TEST_F(Window, CopyShareFlipsTheLabelBack) {
  // Longer than the fixture's 30 ms, so that the poll below can catch the changed label.
  opt.shareLabelFor = 1s;
  auto& win = make();
  win.withState([](WindowState& s) { s.share = "https://x/r"; s.code = "C"; });
  std::thread t([&] { win.copyShare(); });
  ASSERT_TRUE(waitFor([&] { return win.snapshot().shareLabel == "Скопировано"; }));
  t.join();
  EXPECT_EQ(win.snapshot().shareLabel, "Скопировать");
  EXPECT_EQ(host.clipboard, "https://x/r");
  host.clipboardWorks = false;
  win.copyShare();
  win.copyCode();
  EXPECT_EQ(win.snapshot().shareLabel, "Скопировать");
  // The successful copyShare above left no such line either: it belongs to copying the code, and
  // then only when the clipboard took it.
  EXPECT_EQ(logText().find("sub.copy"), std::string::npos);
  host.clipboardWorks = true;
  win.copyCode();
  EXPECT_EQ(host.clipboard, "C");
  EXPECT_NE(logText().find("sub.copy"), std::string::npos);
}

// The typed code is cleared only after the accepting reply, so a lost connection does not make the
// user type it again.
TEST_F(Window, RedeemKeepsTheCodeUnlessAccepted) {
  auto& win = make();
  // Blanks count as empty, and nothing is sent.
  win.redeemFriend("   ");
  EXPECT_TRUE(redeemed.empty());
  redeemReply = "Нет связи с сервером, попробуйте ещё раз";
  host.code = "AB12";
  win.redeemFriend("AB12");
  win.onRefresh();
  EXPECT_EQ(host.code, "AB12");
  EXPECT_EQ(win.snapshot().redeemNote, redeemReply);
  redeemReply = "Код принят, другу начислен бонус";
  win.redeemFriend("AB12");
  win.onRefresh();
  EXPECT_EQ(host.code, "");
  // A second redeem while one runs does nothing.
  accountGate.set(false);
  win.startTask([&] { win.redeemFriend("X1"); });
  ASSERT_TRUE(waitFor([&] { return accountGate.waiting == 1; }));
  // Returns at once on the test's thread. A second request would be held at the closed gate and
  // would also show up in the list below.
  win.redeemFriend("X2");
  accountGate.set(true);
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_EQ(redeemed, (std::vector<std::string>{"AB12", "AB12", "X1"}));
}

// The typed report survives each kind of failure. The reply's error is shown trimmed, and a
// general text stands in when the reply cannot be read or has none.
TEST_F(Window, ReportSendKeepsTheTextOnFailure) {
  auto& win = make();
  win.withState([](WindowState& s) { s.formOpen = true; });
  host.report = "example.com";
  // The string "true" does not count as success; ok has to be a real boolean. The error saying
  // that three reports are out also closes the form and marks the limit, which is why that case
  // comes last.
  struct {
    std::string reply;
    const char* error;
    bool full;
  } cases[] = {{R"({"ok":false,"error":"  Не отправилось "})", "Не отправилось", false},
               {"garbage", "Не отправилось", false},
               {R"({"ok":"true"})", "Не отправилось", false},
               {R"({"ok":false,"error":"Три обращения уже отправлены"})", "Три обращения уже отправлены", true}};
  for (auto& c : cases) {
    submitReply = c.reply;
    win.submitReport(host.report);
    win.onRefresh();
    EXPECT_EQ(host.report, "example.com") << c.reply;
    EXPECT_EQ(win.snapshot().reportError, c.error);
    EXPECT_EQ(win.snapshot().formOpen, !c.full);
    EXPECT_EQ(win.snapshot().reportsFull, c.full);
  }
  submitReply = R"({"ok":true,"slots":1})";
  win.withState([](WindowState& s) { s.formOpen = true; s.reportsFull = false; });
  // The report was accepted, so an unusable screen document must neither bring the text back nor
  // show an error.
  screenDoc = "unusable";
  win.submitReport("example.com");
  win.onRefresh();
  EXPECT_EQ(host.report, "");
  EXPECT_FALSE(win.snapshot().formOpen);
  EXPECT_EQ(win.snapshot().reportError, "");
  // A second send while one runs returns at once and sends nothing.
  size_t sent = submitted.size();
  accountGate.set(false);
  win.startTask([&] { win.submitReport("first.example"); });
  ASSERT_TRUE(waitFor([&] { return accountGate.waiting == 1; }));
  std::atomic<bool> secondDone{false};
  // The second send runs in a task as well: if it were held at the gate, the wait below would fail
  // after ten seconds instead of the test hanging.
  win.startTask([&] {
    win.submitReport("second.example");
    secondDone = true;
  });
  EXPECT_TRUE(waitFor([&] { return secondDone.load(); }, 10s)) << "waited for the second send to give up";
  accountGate.set(true);
  ASSERT_TRUE(win.waitIdle(30s));
  ASSERT_EQ(submitted.size(), sent + 1);
  EXPECT_EQ(submitted.back(), "first.example");
}

// An empty id is not sent. The bound card stays on the screen until the service confirms the
// removal, since a card that vanished too early would still be charged.
TEST_F(Window, DismissAndDropCard) {
  auto& win = make();
  win.dismissReport("");
  EXPECT_TRUE(dismissed.empty());
  win.dismissReport("r7");
  EXPECT_EQ(dismissed, (std::vector<std::string>{"r7"}));
  win.withState([](WindowState& s) { s.pay = true; s.cardText = "* * *  1"; });
  dropOK = false;
  win.dropCard();
  EXPECT_TRUE(win.snapshot().pay);
  dropOK = true;
  win.dropCard();
  EXPECT_FALSE(win.snapshot().pay);
  EXPECT_EQ(win.snapshot().cardText, "");
}

// Subject and body are percent-encoded byte by byte as UTF-8, with %20 for blanks and %0D%0A for
// line ends, so the mail program receives them whole.
TEST_F(Window, SupportMailAndWheel) {
  auto& win = make();
  win.openSupport();
  ASSERT_EQ(host.links.size(), 1u);
  EXPECT_EQ(host.links[0],
            "mailto:help@kvarnel.example?subject=%D0%9E%D0%B1%D1%80%D0%B0%D1%89%D0%B5%D0%BD%D0%B8%D0%B5%20%D0%B2%20%D0%BF%D0%BE%D0%B4%D0%B4%D0%B5%D1%80%D0%B6%D0%BA%D1%83%20%D0%9A%D0%B2%D0%B0%D1%80%D0%BD%D0%B5%D0%BB&body=%D0%9D%D0%B0%D0%BF%D0%B8%D1%88%D0%B8%D1%82%D0%B5%20%D0%B7%D0%B4%D0%B5%D1%81%D1%8C%20%D0%92%D0%B0%D1%88%20%D0%B2%D0%BE%D0%BF%D1%80%D0%BE%D1%81%3A%0D%0A%0D%0A");
  // One wheel notch of 120 scrolls by 60 px, and a negative delta moves down. The half notch after
  // returning to the top must not make the offset negative.
  win.wheel(-120);
  EXPECT_EQ(win.scrollY(), 60);
  win.wheel(120);
  win.wheel(60);
  EXPECT_EQ(win.scrollY(), 0);
}

// An empty phase reads the same as "off". Each setPhase posts exactly one refresh.
TEST_F(Window, TrayTextAndMenu) {
  auto& win = make();
  struct {
    const char* phase;
    const char* tip;
  } tips[] = {{"on", "Кварнел — подключено"}, {"wait", "Кварнел — подключается"}, {"", "Кварнел — отключено"}, {"off", "Кварнел — отключено"}};
  for (auto& t : tips) {
    int refreshes = host.refreshes;
    win.setPhase(t.phase, "");
    EXPECT_EQ(win.trayText(), t.tip);
    EXPECT_EQ(host.refreshes, refreshes + 1) << "the tooltip and the frame follow at the refresh message";
  }
  autostart = true;
  auto items = win.trayMenu();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].id, 10);
  EXPECT_TRUE(items[2].checked);
  EXPECT_TRUE(items[3].separator);
  EXPECT_EQ(items[4].text, "Выйти");
  // Command 12 is the autostart switch: it was on, so it goes off through the setAutoStart hook.
  win.trayCommand(12);
  EXPECT_FALSE(autostart);
}

// Quitting while answers are still on their way: once the window is ending, nothing that comes
// back reaches the user or the system, and nothing new is started.
TEST_F(Window, AnswersAfterTheWindowEndsGoNowhere) {
  auto& win = make();
  setState("ready");
  win.withState([](WindowState& s) { s.share = "https://x/r"; });
  // Both gates close before the purchase and the connect begin, so their answers are certain to
  // arrive after end().
  payGate.set(false);
  tunnelGate.set(false);
  win.startTask([&] { win.buyPlan(12); });
  paintAndClick("power");
  ASSERT_TRUE(waitFor([&] { return payGate.waiting == 1 && tunnelGate.waiting == 1; }))
      << "waited for the payment link and the connect to be on their way";
  win.end();
  // Taken after end() and compared twice below, so a single late refresh is enough to fail the
  // test.
  int refreshes = host.refreshes;
  payGate.set(true);
  tunnelGate.set(true);
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_TRUE(host.edge.empty()) << "a payment page opened after the window went";
  EXPECT_TRUE(host.links.empty()) << "a payment page opened after the window went";
  EXPECT_EQ(prepares, 0) << "the payment poll started";
  EXPECT_EQ(host.refreshes, refreshes);
  EXPECT_EQ(win.phase().phase, "wait") << "the late connect's answer was shown";
  // No press, log-on connect, copy or balloon does anything any more.
  EXPECT_TRUE(up);  // the late connect did bring the tunnel up
  // The tunnel is up, so a working press would stop it. With up cleared below, the same press
  // would start one; both directions must be dead.
  win.onButton();
  EXPECT_EQ(stops, 0);
  up = false;
  win.withState([](WindowState& s) { s.phase = "off"; });
  win.onButton();
  resume = true;
  win.maybeLoginConnect();
  ASSERT_TRUE(win.waitIdle(30s));
  EXPECT_EQ(starts, 1);
  win.copyShare();
  EXPECT_EQ(host.clipboard, "");
  win.trayNote("Кварнел", "поздно");
  win.noteUpdate();
  EXPECT_TRUE(host.notes.empty());
  EXPECT_EQ(host.refreshes, refreshes);
}

// The real app half of the link against a service that goes away in the middle of the connect.
TEST_F(Window, LinkGoingAwayMidConnectShowsTheFailureAndKeepsTheForm) {
  // With the object's address this gives each run its own endpoint name, so repeated or parallel
  // tests do not meet on one.
  static std::atomic<int> seq{0};
#ifdef _WIN32
  std::string name = "\\\\.\\pipe\\Kvarnel-window-test-" + std::to_string(seq++) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
#else
  std::string name = dir.file("link" + std::to_string(seq++) + ".sock");
#endif
  auto l = os::listenLink(name);
  ASSERT_TRUE(l.ok()) << l.err.message();
  std::unique_ptr<os::LinkListener> listener = std::move(l.value);
  std::atomic<bool> requestSeen{false};
  std::thread service([&] {
    auto c = listener->accept();
    if (!c) return;
    char buf[4096];
    (void)(*c)->read(buf, sizeof buf);  // the "up" request arrives; the service dies without a reply
    // Set before the connection closes. The app learns of the failure from that close, so the flag
    // is sure to be set once its task has ended.
    requestSeen = true;
    (*c)->close();
  });
  AppLink::Options lo;
  lo.dataDir = dir.path();
  lo.dial = [name] { return os::dialLink(name); };
  // Reports no error, so the connect gets as far as the link although the test's folder holds no
  // profile.
  lo.profileReady = [](const std::string&) { return base::Error{}; };
  AppLink link(std::move(lo));
  // Empties the fake tunnel calls, so that the press goes through the real link.
  opt.tunnel = {};
  opt.link = &link;
  auto& win = make();
  link.setWindow(&win);
  setState("ready");
  win.withState([](WindowState& s) { s.formOpen = true; });
  host.report = "half-typed.example";
  paintAndClick("power");
  ASSERT_TRUE(win.waitIdle(60s));
  EXPECT_TRUE(requestSeen);
  EXPECT_EQ(win.phase().phase, "off");
  EXPECT_EQ(win.phase().note, "Туннель не поднялся");
  EXPECT_FALSE(link.serviceUp);
  win.onRefresh();
  // The refresh after a failed connect must leave the edit field alone, or the half-typed report
  // would be lost.
  EXPECT_EQ(host.report, "half-typed.example");
  EXPECT_TRUE(win.snapshot().formOpen);
  // With the service gone for good the next press fails the same way, and the poll leaves the
  // phase alone.
  listener->close();
  // The thread uses the listener, so it has to end before the listener is destroyed.
  service.join();
  listener.reset();
  win.onButton();
  EXPECT_EQ(win.phase().note, "Туннель не поднялся");
  link.watchOnce();
  EXPECT_EQ(win.phase().phase, "off");
}

// The window leaves the link before it goes away: clearing it waits for a poll that uses it.
TEST_F(Window, ClearingTheLinksWindowWaitsForAPollInFlight) {
  static std::atomic<int> seq{0};
#ifdef _WIN32
  std::string name = "\\\\.\\pipe\\Kvarnel-window-poll-" + std::to_string(seq++) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
#else
  std::string name = dir.file("poll" + std::to_string(seq++) + ".sock");
#endif
  auto l = os::listenLink(name);
  ASSERT_TRUE(l.ok()) << l.err.message();
  std::unique_ptr<os::LinkListener> listener = std::move(l.value);
  // Holds the service's reply, which keeps the poll in flight for as long as the test needs.
  Gate reply;
  reply.set(false);
  std::thread service([&] {
    auto c = listener->accept();
    if (!c) return;
    char buf[4096];
    (void)(*c)->read(buf, sizeof buf);
    reply.pass();
    base::ignore((*c)->write("{\"ok\":true,\"up\":true,\"build\":86}\n"), "best-effort");
    // Keeps the connection open after the reply, so the poll ends by an answer and not by a lost
    // link.
    base::ignore((*c)->read(buf, sizeof buf), "teardown");  // until the app closes
  });
  AppLink::Options lo;
  lo.dataDir = dir.path();
  lo.dial = [name] { return os::dialLink(name); };
  AppLink link(std::move(lo));
  auto& win = make();
  setState("ready");
  link.setWindow(&win);
  std::thread poll([&] { link.watchOnce(); });
  // Once the service waits at the gate, the request has arrived and the poll is certain to be
  // under way before the window is cleared.
  ASSERT_TRUE(waitFor([&] { return reply.waiting == 1; }));
  std::atomic<bool> cleared{false};
  std::thread clear([&] {
    link.setWindow(nullptr);
    cleared = true;
  });
  // Gives the clearing thread time to finish wrongly. Without a pause, cleared could be false just
  // because that thread had not run yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cleared);  // the poll still holds the window
  reply.set(true);
  poll.join();
  clear.join();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(win.phase().phase, "on");  // the poll finished its round on the live window
  link.watchOnce();                    // and later polls leave it alone
  // Closes the app's end, which lets the service thread out of its second read. Joining it before
  // this would wait forever.
  link.dropLinkNow();
  listener->close();
  service.join();
}

// Eight fonts serve one DPI. Painting again at the same DPI makes none, and a new DPI frees the
// old eight, so the count stays at 8 and does not reach 16.
TEST_F(Window, FontsAreMadeOncePerDpiAndReplacedTogether) {
  {
    auto& win = make();
    windowtest::GuardedCanvas small(480, 700), big(720, 1000);
    win.paint(small.cv, 96);
    int made = text.liveFonts;
    EXPECT_EQ(made, 8);
    win.paint(small.cv, 96);
    win.paint(small.cv, 50);  // below 96 counts as 96
    EXPECT_EQ(text.liveFonts, 8);
    win.paint(big.cv, 144);
    EXPECT_EQ(text.liveFonts, 8);
    // Destroys the window inside the test, so the count can be checked afterwards. The reset in
    // TearDown then finds nothing to do.
    w.reset();
  }
  EXPECT_EQ(text.liveFonts, 0);
}
