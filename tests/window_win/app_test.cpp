// The app's real window under Wine: the shell with the window logic, the GDI text engine and the
// tray, the account layer against the provider simulator and the service's half of the link on
// a pipe of the test's own. Clicks and typing go in as the system's own messages.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/hooks.h"
#include "client/settings.h"
#include "os/win/utf.h"
#include "program/entry.h"
#include "tests/account/provider.h"
#include "tests/support/temp_dir.h"
#include "tests/window_win/app_fixture.h"

namespace {

using namespace std::chrono_literals;
using wintest::waitFor;

// Fixture for a real window. A test calls open() itself, after setting up what the stand must do,
// then drives the window with messages and waits for the effect in the logic's state, the stand's
// call list, the simulator's requests or the tray.
class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &testing_support::Provider::get();
    // Settings and hooks are reached through global accessors and would leak into the next test,
    // so copies are kept here and put back in TearDown.
    savedSettings = client::settings();
    savedHooks = client::hooks();
    client::setSiteURL(sim->url());
    client::settings().payDomains = {"pay.kvarnel.example"};
    client::hooks().DeviceID = [] { return std::string("w-device-1"); };
  }
  void TearDown() override {
    // The window goes before the settings and hooks it runs with. LoadSecret and SaveSecret hold a
    // raw pointer obtained from it, and the restore below drops them.
    win.reset();
    client::settings() = savedSettings;
    client::hooks() = savedHooks;
  }
  void open(bool login = false) {
    wintest::RunningWindow::Options o;
    o.dataDir = dir.path();
    // The window's link is pointed at this fixture's own stand, so what the app asks of the
    // service shows up in stand.ops.
    o.linkName = stand.name;
    o.login = login;
    o.pollEvery = 200ms;
    o.autoStartOn = [this] { return autoStart.load(); };
    // The value is written before the counter, so a test that has seen the counter grow also reads
    // the new value. The counter only grows, which makes it something to wait on even when
    // autostart flips back to where it was.
    o.setAutoStart = [this](bool on) {
      autoStart = on;
      ++autoStartSets;
    };
    win = std::make_unique<wintest::RunningWindow>(o);
    ASSERT_NE(win->hwnd(), nullptr) << "the window was not created";
    // The hooks outlive this function, so they capture the pointer by value. They can be set only
    // here because the link comes from the running window.
    auto* link = win->link();
    client::hooks().LoadSecret = [link] { return link->loadSecret(); };
    client::hooks().SaveSecret = [link](const std::string& s) { return link->saveSecret(s); };
  }
  std::string state() {
    return win->logic().withState([](program::WindowState& s) { return s.state; });
  }
  // Returns nothing because the ASSERT macros need a void function. The messages are only posted,
  // so a caller has to wait for the outcome. The id picks one of several areas of the same kind,
  // as with the plans.
  void click(const std::string& kind, const std::string& id = "") {
    // A change of state moves the clickable areas, so the window settles before the point is
    // looked up.
    win->settle();
    POINT p{};
    ASSERT_TRUE(win->hitCentre(kind, p, id)) << "no \"" << kind << "\" on the screen";
    PostMessageW(win->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    // No button is held any more at this moment, hence the zero where the press carried
    // MK_LBUTTON. Both points are in client coordinates, x in the low word and y in the high one.
    PostMessageW(win->hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  }
  void type(int control, const std::wstring& text) {
    HWND c = GetDlgItem(win->hwnd(), control);
    ASSERT_NE(c, nullptr);
    // WM_CHAR goes straight to the edit box, one UTF-16 unit at a time with a repeat count of 1.
    // No key codes are involved, so Cyrillic text does not depend on the keyboard layout.
    for (wchar_t ch : text) PostMessageW(c, WM_CHAR, ch, 1);
  }
  std::string fieldText(int control) {
    std::string out;
    // Read on the UI thread, which owns the edit box. At most 255 characters fit beside the
    // terminating zero, and longer text comes back cut.
    win->onUi([&] {
      wchar_t buf[256] = {};
      GetWindowTextW(GetDlgItem(win->hwnd(), control), buf, 256);
      out = os::win::narrow(buf);
    });
    return out;
  }
  // IsWindowVisible also looks at the parents, so a box counts as hidden while the main window is
  // in the tray.
  bool visible(int control) { return IsWindowVisible(GetDlgItem(win->hwnd(), control)) != FALSE; }
  size_t requests(const std::string& method, const std::string& path) { return sim->requests(method, path).size(); }

  // --- the tray's menu, driven as a user would: the icon's right click, arrow keys and Enter ---
  struct Entry {
    UINT id;
    std::string text;
    bool separator, grayed, checked;
  };
  // A popup menu's window answers MN_GETHMENU with the menu it shows. openTrayMenu() also takes a
  // non-null answer as the sign that the menu is ready to be read.
  static HMENU menuOf(HWND menuWindow) {
    return reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
  }
  // Right-clicks the icon; the open menu's window, null when none opened.
  HWND openTrayMenu() {
    // Posted, not sent: the menu runs its own message loop inside the handler, so a sent message
    // would block the test until the menu closed.
    PostMessageW(win->hwnd(), os::win::msgTray, 1, WM_RBUTTONUP);
    HWND m = nullptr;
    waitFor([&] {
      // #32768 is the system's class for popup menus. The search covers the whole desktop, so an
      // earlier menu must be closed before the next one is opened, or it would be found instead.
      m = FindWindowW(L"#32768", nullptr);
      return m && IsWindowVisible(m) && menuOf(m);
    }, 30s);
    // The result of the wait is not used. When time runs out, m may still hold a menu window that
    // never showed, so visibility is asked once more.
    return m && IsWindowVisible(m) ? m : nullptr;
  }
  static std::vector<Entry> entries(HWND menuWindow) {
    std::vector<Entry> out;
    HMENU h = menuOf(menuWindow);
    for (int i = 0, n = GetMenuItemCount(h); i < n; ++i) {
      wchar_t text[64] = {};
      // A fresh structure for each item: the call overwrites cch with the length of the text, and
      // the next item needs the full 64 again.
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
      mi.dwTypeData = text;
      mi.cch = 64;
      // TRUE asks by position. An id would not do, since a separator has no useful one.
      if (!GetMenuItemInfoW(h, static_cast<UINT>(i), TRUE, &mi)) continue;
      out.push_back(Entry{mi.wID, os::win::narrow(text), (mi.fType & MFT_SEPARATOR) != 0, (mi.fState & MFS_GRAYED) != 0,
                          (mi.fState & MFS_CHECKED) != 0});
    }
    return out;
  }
  // Position of the highlighted item, or -1 when none is, as in a menu just opened with the mouse.
  static int lit(HMENU h) {
    for (int i = 0, n = GetMenuItemCount(h); i < n; ++i)
      if (GetMenuState(h, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) return i;
    return -1;
  }
  static bool closed(HWND menuWindow) { return !IsWindow(menuWindow) || !IsWindowVisible(menuWindow); }
  // Moves the highlight to the item with the arrow key and takes it with Enter.
  void choose(HWND menuWindow, UINT id) {
    HMENU h = menuOf(menuWindow);
    // The target is a position, not an id, because the highlight is read as a position.
    int target = -1;
    for (int i = 0, n = GetMenuItemCount(h); i < n; ++i)
      if (GetMenuItemID(h, i) == id) target = i;
    ASSERT_GE(target, 0) << "no item " << id << " in the menu";
    // The arrow skips separators: for item 13 at position 4 the highlight goes -1, 0, 1, 2, 4,
    // which is four presses. The limit of 12 ends the loop if the item is never reached.
    for (int step = 0; step < 12 && lit(h) != target; ++step) {
      int before = lit(h);
      PostMessageW(menuWindow, WM_KEYDOWN, VK_DOWN, 0);
      // Each press is seen to act before the next one is posted. Otlerwise lit() would lag behind
      // the queue and the extra presses would run past the target.
      ASSERT_TRUE(waitFor([&] { return lit(h) != before; }, 10s)) << "the highlight did not move off " << before;
    }
    ASSERT_EQ(lit(h), target) << "the arrow key never reached item " << id;
    PostMessageW(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
    // This waits for the menu alone. The chosen command may act later, so callers wait for its
    // effect separately.
    ASSERT_TRUE(waitFor([&] { return closed(menuWindow); }, 10s)) << "the menu stayed open after Enter";
  }
  void trayChoose(UINT id) {
    HWND m = openTrayMenu();
    ASSERT_NE(m, nullptr) << "the tray's menu did not open";
    choose(m, id);
  }
  // The close question's box once it shows, and the text it asks.
  HWND closeQuestion(std::string& text) {
    HWND box = nullptr;
    waitFor([&] {
      // #32770 is the system's dialog class. The title alone would match the main window too,
      // which bears the same one.
      box = FindWindowW(L"#32770", L"Кварнел");
      return box && IsWindowVisible(box);
    }, 30s);
    text.clear();
    if (!box) return nullptr;
    // The callback has no captures, so that it converts to a plain function pointer, and the
    // result string travels as the LPARAM. The longest static text wins, which passes over an
    // icon's static control with little or no text.
    EnumChildWindows(box, [](HWND c, LPARAM l) -> BOOL {
      wchar_t cls[16] = {}, t[512] = {};
      GetClassNameW(c, cls, 16);
      GetWindowTextW(c, t, 512);
      auto* out = reinterpret_cast<std::string*>(l);
      if (lstrcmpiW(cls, L"Static") == 0 && os::win::narrow(t).size() > out->size()) *out = os::win::narrow(t);
      return TRUE;
    }, reinterpret_cast<LPARAM>(&text));
    return box;
  }

  // Atomic because the window's callbacks and the test's thread both touch them.
  std::atomic<bool> autoStart{false};
  std::atomic<int> autoStartSets{0};
  testing_support::Provider* sim = nullptr;
  client::Settings savedSettings;
  client::Hooks savedHooks;
  testing_support::TempDir dir;
  wintest::LinkStandIn stand;
  // Declared last and so destroyed first: the data directory and the stand outlive the window that
  // uses them.
  std::unique_ptr<wintest::RunningWindow> win;
};

TEST_F(AppWindow, OpensWithItsClassTitleAndStyleAndFitsItsContent) {
  open();
  HWND h = win->hwnd();
  wchar_t cls[64] = {}, title[64] = {};
  GetClassNameW(h, cls, 64);
  GetWindowTextW(h, title, 64);
  EXPECT_EQ(std::wstring(cls), L"OrmeskWindow");
  EXPECT_EQ(os::win::narrow(title), "Кварнел");
  LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  // WS_CAPTION is two bits, so the whole mask is compared. A plain non-zero test would pass with
  // just one of them set.
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0) << "the window must not be sizable";
  // The system adds WS_EX_WINDOWEDGE to a framed window by itself, so it is masked out. No other
  // extended style may be set.
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
  EXPECT_EQ(GetClassLongPtrW(h, GCL_STYLE), CS_HREDRAW | CS_VREDRAW);
  EXPECT_TRUE(IsWindowVisible(h));
  // Both edit boxes exist and start hidden; the code box takes capitals.
  ASSERT_NE(GetDlgItem(h, os::win::reportFieldId), nullptr);
  ASSERT_NE(GetDlgItem(h, os::win::codeFieldId), nullptr);
  EXPECT_TRUE(GetWindowLongPtrW(GetDlgItem(h, os::win::codeFieldId), GWL_STYLE) & ES_UPPERCASE);

  ASSERT_TRUE(waitFor([&] { return state() == "ready"; })) << "the account did not load: " << state();
  win->settle();
  int dpi = static_cast<int>(GetDpiForWindow(h));
  RECT rc;
  GetClientRect(h, &rc);
  // The client area is 480 wide at 96 DPI and scales with it: 144 DPI gives 144 * 480 / 96 = 720.
  // Anything below 96 counts as 96.
  EXPECT_EQ(rc.right, std::max(96, dpi) * 480 / 96);
  int content = 0;
  win->onUi([&] { content = win->logic().contentHeight(); });
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_GE(content, 200);
  // The exact height is checked only where the screen has room for the content plus 100 pixels for
  // caption and frame. With content of 900 and a work area of 950 the check is skipped, since the
  // window could not be that tall.
  if (content + 100 < work.bottom - work.top) {
    EXPECT_EQ(rc.bottom, content) << "the height follows the content";
  }
}

TEST_F(AppWindow, HandCursorOnlyOverClickableAreas) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  win->settle();
  HWND h = win->hwnd();
  POINT on{};
  ASSERT_TRUE(win->hitCentre("power", on));
  // A point of the client area that no hit covers.
  POINT off{-1, -1};
  win->onUi([&] {
    RECT rc;
    GetClientRect(h, &rc);
    // Samples every third pixel in both directions and stops at the first free point. A negative
    // off.x means that none has been found yet.
    for (int y = 0; y < rc.bottom && off.x < 0; y += 3)
      for (int x = 0; x < rc.right && off.x < 0; x += 3)
        if (!win->logic().overHit(x, y)) off = POINT{x, y};
  });
  ASSERT_GE(off.x, 0);
  // Returns the window's answer to WM_SETCURSOR, non-zero when it has set the cursor itself. That
  // message carries no coordinates, so the real cursor is moved first for the handler to find it
  // at the point under test.
  auto answer = [&](POINT client) {
    POINT s = client;
    ClientToScreen(h, &s);
    SetCursorPos(s.x, s.y);
    // The X server takes the move in its own time.
    EXPECT_TRUE(waitFor([&] {
      POINT now{};
      GetCursorPos(&now);
      return now.x == s.x && now.y == s.y;
    }, 10s)) << "the cursor did not move";
    return SendMessageW(h, WM_SETCURSOR, reinterpret_cast<WPARAM>(h), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  };
  EXPECT_EQ(answer(on), 1) << "no hand over the connect button";
  EXPECT_EQ(answer(off), 0) << "a hand where nothing can be clicked";
}

TEST_F(AppWindow, PowerConnectsThroughTheLinkAndTheTrayFollowsThePhase) {
  open();
  ASSERT_TRUE(win->tray().shown()) << "the shell refused the tray icon";
  EXPECT_EQ(os::win::narrow(win->tray().tip()), "Кварнел — отключено");
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  // The click travels through the link to the stand's "start", and the new phase comes back to the
  // tray's tooltip. Both ends are awaited, as neither happens within the click.
  click("power");
  ASSERT_TRUE(waitFor([&] { return stand.ops.callsOf("start").size() == 1; })) << "no \"up\" reached the service";
  ASSERT_TRUE(waitFor([&] { return os::win::narrow(win->tray().tip()) == "Кварнел — подключено"; }))
      << os::win::narrow(win->tray().tip());
  // The service lost the tunnel: the poll turns the phase off and the tooltip follows.
  stand.ops.up = false;
  ASSERT_TRUE(waitFor([&] { return os::win::narrow(win->tray().tip()) == "Кварнел — отключено"; }))
      << os::win::narrow(win->tray().tip());
}

TEST_F(AppWindow, TypedCodeIsRedeemedAndTheBoxEmptied) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  win->settle();
  ASSERT_TRUE(waitFor([&] { return visible(os::win::codeFieldId); })) << "no code box on the share card";
  type(os::win::codeFieldId, L"friend1");
  // The letters arrive one by one, so the whole word is awaited. They were typed small and come
  // out as capitals through the box's ES_UPPERCASE style.
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::codeFieldId) == "FRIEND1"; })) << fieldText(os::win::codeFieldId);
  click("redeem");
  ASSERT_TRUE(waitFor([&] { return requests("POST", "/api/referral") == 1; }));
  EXPECT_EQ(sim->requests("POST", "/api/referral")[0]["body"].get<std::string>().find("FRIEND1") != std::string::npos,
            true);
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::codeFieldId).empty(); })) << "an accepted code stays in the box";
  std::string note = win->logic().withState([](program::WindowState& s) { return s.redeemNote; });
  // rfind from position 0 matches only at the very start, so this checks the beginning of the note
  // and leaves the rest of its wording open.
  EXPECT_EQ(note.rfind("Код принят", 0), 0u) << note;
}

// Gives an empty string when the clipboard cannot be opened or holds no text. Inside waitFor that
// simply means another try, which covers a moment when another window has it open. The handle
// belongs to the clipboard and is not freed here.
std::string clipboardText() {
  std::string out;
  if (!OpenClipboard(nullptr)) return out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = os::win::narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

TEST_F(AppWindow, ShareButtonPutsTheShareTextOnTheClipboard) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  std::string share = win->logic().withState([](program::WindowState& s) { return s.share; });
  ASSERT_FALSE(share.empty()) << "the account gave no share text";
  // Overwrites whatever an earlier run left, so that the share text found later must come from the
  // click.
  ASSERT_TRUE(os::win::writeClipboard(nullptr, "before"));
  click("share");
  ASSERT_TRUE(waitFor([&] { return clipboardText() == share; })) << clipboardText();
  EXPECT_TRUE(waitFor([&] {
    return win->logic().withState([](program::WindowState& s) { return s.shareLabel; }) == "Скопировано";
  }, 10s));
}

TEST_F(AppWindow, CodeBoxHoldsSixteenCharacters) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  ASSERT_TRUE(waitFor([&] { return visible(os::win::codeFieldId); }));
  // Twenty-one letters: the box keeps the first sixteen, a to p, and refuses q to u.
  type(os::win::codeFieldId, L"abcdefghijklmnopqrstu");
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::codeFieldId).size() == 16; })) << fieldText(os::win::codeFieldId);
  EXPECT_EQ(fieldText(os::win::codeFieldId), "ABCDEFGHIJKLMNOP");
}

TEST_F(AppWindow, ReportFormSendsWhatWasTyped) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  EXPECT_FALSE(visible(os::win::reportFieldId));
  click("report");
  ASSERT_TRUE(waitFor([&] {
    // The click is only posted, so each turn lets the window catch up before the box is looked at.
    win->settle();
    return visible(os::win::reportFieldId);
  })) << "the report form did not open";
  type(os::win::reportFieldId, L"сайт.рф");
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::reportFieldId) == "сайт.рф"; }));
  click("send");
  ASSERT_TRUE(waitFor([&] { return requests("POST", "/api/reports") == 1; }));
  EXPECT_NE(sim->requests("POST", "/api/reports")[0]["body"].get<std::string>().find("сайт.рф"), std::string::npos);
  ASSERT_TRUE(waitFor([&] {
    win->settle();
    // The text of a hidden box can still be read, so this also proves that the next report starts
    // empty.
    return !visible(os::win::reportFieldId) && fieldText(os::win::reportFieldId).empty();
  })) << "the form stayed open after a successful send";
}

TEST_F(AppWindow, SubscriptionScreenOpensAndAPlanIsChosen) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  // Without a bound card the term card offers the subscription.
  win->logic().withState([](program::WindowState& s) { return s.pay = false; });
  click("opensub");
  ASSERT_TRUE(waitFor([&] { return win->logic().withState([](program::WindowState& s) { return s.plansOpen; }); }));
  // Several areas share the kind "plan", and the id selects the one whose number then has to
  // appear in the state.
  click("plan", "3");
  ASSERT_TRUE(waitFor([&] { return win->logic().withState([](program::WindowState& s) { return s.plan; }) == 3; }));
  click("subback");
  ASSERT_TRUE(waitFor([&] { return !win->logic().withState([](program::WindowState& s) { return s.plansOpen; }); }));
}

TEST_F(AppWindow, CloseHidesToTheTrayAndDestroyLeavesTheService) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  ASSERT_TRUE(win->tray().shown());
  PostMessageW(win->hwnd(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(win->hwnd()); })) << "closing did not hide the window";
  EXPECT_FALSE(win->ended()) << "closing with a tray icon ended the app";
  // The tray's left click brings it back.
  PostMessageW(win->hwnd(), os::win::msgTray, 1, WM_LBUTTONUP);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(win->hwnd()) != FALSE; }));
  win->close();
  EXPECT_TRUE(win->ended());
  // Exactly one call in all: hiding the window at WM_CLOSE must not have sent a "leave" already.
  EXPECT_EQ(stand.ops.callsOf("leave").size(), 1u) << "the service was not told that the app left";
  EXPECT_FALSE(win->tray().shown());
}

// Quitting while the service still works on a connect: the window does not wait for it behind
// the link's lock (the connect is cut off, the poll stops, "leave" goes out on a connection of its
// own), and that leave takes down the tunnel that comes up after all.
TEST_F(AppWindow, QuitDuringAConnectDoesNotWaitForItAndStillLeaves) {
  // A gate that keeps the stand's "start" from finishing until release(). The flag is set under
  // the mutex, so a release cannot slip in between the waiter's check and its sleep.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
      {
        std::lock_guard<std::mutex> g(m);
        open = true;
      }
      cv.notify_all();
    }
    // Opens the gate on an early return from a failed ASSERT too; otherwise the stand would stay
    // blocked in "start" while TearDown ends the window.
    ~Hold() { release(); }
  } hold;
  stand.ops.duringStart = [&hold] {
    std::unique_lock<std::mutex> l(hold.m);
    // The condition covers a release that came before the wait as well as a spurious wake-up.
    hold.cv.wait(l, [&] { return hold.open; });
  };
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  // A baseline: one more "unrelease" than this is taken below as the sign of the connection made
  // for the leave.
  size_t links = stand.ops.callsOf("unrelease").size();
  click("power");
  ASSERT_TRUE(waitFor([&] { return stand.ops.callsOf("start").size() == 1; })) << "no \"up\" reached the service";
  // msgClose ends the window, while WM_CLOSE would only hide it in the tray.
  PostMessageW(win->hwnd(), os::win::msgClose, 0, 0);
  EXPECT_TRUE(waitFor([&] { return stand.ops.callsOf("unrelease").size() == links + 1; }, 30s))
      << "waited, with the connect still running, for the leave's own connection";
  // The gate opens only after the check above, which proves that the new connection did not have
  // to wait for the connect to finish.
  hold.release();
  EXPECT_TRUE(waitFor([&] { return win->ended(); }, 60s)) << "waited for the window to end";
  EXPECT_TRUE(waitFor([&] { return !stand.ops.callsOf("leave").empty(); }, 30s)) << "waited for the leave to act";
  // The held "start" finishes after the quit began, so a tunnel left up here would mean that the
  // leave did not cover it.
  EXPECT_FALSE(stand.ops.up);
}

TEST_F(AppWindow, LoginStartStaysHiddenWhileTheTrayIconExists) {
  open(true);
  // Checked first because the hidden start depends on the icon: without one the user would have no
  // way to the window.
  ASSERT_TRUE(win->tray().shown());
  // Gives a window that wrongly shows itself the time to do so before the check.
  win->settle();
  EXPECT_FALSE(IsWindowVisible(win->hwnd()));
  PostMessageW(win->hwnd(), os::win::msgTray, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(win->hwnd()) != FALSE; }));
}

TEST_F(AppWindow, TrayMenuOffersItsItemsAndEachOneActs) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  ASSERT_TRUE(win->tray().shown()) << "the shell refused the tray icon";
  HWND m = openTrayMenu();
  ASSERT_NE(m, nullptr) << "the tray's menu did not open";
  auto items = entries(m);
  // An ASSERT, because the loop below indexes want[], which has five entries, by the number of
  // items found.
  ASSERT_EQ(items.size(), 5u);
  struct Want {
    UINT id;
    const char* text;
    bool separator;
  } want[] = {{10, "Открыть", false}, {11, "Подключить", false}, {12, "Автозапуск", false}, {0, "", true}, {13, "Выйти", false}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].separator, want[i].separator) << i;
    if (want[i].separator) continue;
    EXPECT_EQ(items[i].id, want[i].id) << i;
    EXPECT_EQ(items[i].text, want[i].text) << i;
    EXPECT_FALSE(items[i].grayed) << want[i].text;
    EXPECT_FALSE(items[i].checked) << want[i].text;
  }
  // Dismissed, the menu does nothing.
  PostMessageW(m, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(waitFor([&] { return closed(m); }, 10s)) << "Escape left the menu open";
  EXPECT_EQ(autoStartSets, 0);

  // Autostart turns on, shows its check mark, and turns off again.
  trayChoose(12);
  ASSERT_TRUE(waitFor([&] { return autoStartSets == 1; }, 10s)) << "autostart was not set";
  EXPECT_TRUE(autoStart);
  m = openTrayMenu();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(entries(m)[2].checked) << "autostart on without its check mark";
  // The menu is already open for the check of its mark, so the item is taken from it and not
  // through trayChoose(), which would right-click again.
  choose(m, 12);
  ASSERT_TRUE(waitFor([&] { return autoStartSets == 2; }, 10s));
  EXPECT_FALSE(autoStart);

  // Connect through the link; then the item disconnects.
  trayChoose(11);
  ASSERT_TRUE(waitFor([&] { return stand.ops.callsOf("start").size() == 1; })) << "no \"up\" reached the service";
  // The connected phase is awaited before the menu is opened, since item 11 serves both directions
  // and its text depends on the phase at that moment.
  ASSERT_TRUE(waitFor([&] { return os::win::narrow(win->tray().tip()) == "Кварнел — подключено"; }));
  m = openTrayMenu();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(entries(m)[1].text, "Отключить");
  choose(m, 11);
  ASSERT_TRUE(waitFor([&] { return stand.ops.callsOf("stop").size() == 1; })) << "no \"down\" reached the service";

  // "Открыть" brings the hidden window back.
  PostMessageW(win->hwnd(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(win->hwnd()); }));
  trayChoose(10);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(win->hwnd()) != FALSE; })) << "\"Открыть\" did not show the window";

  // "Выйти" asks first: refused, the app stays; confirmed, it leaves.
  const std::string question =
      "Туннель выключится, и ChatGPT, Claude и другие сервисы из списка пойдут напрямую с вашего адреса.\n\n"
      "Закройте их перед выходом. Закрыть Кварнел?";
  trayChoose(13);
  std::string asked;
  HWND box = closeQuestion(asked);
  ASSERT_NE(box, nullptr) << "\"Выйти\" asked nothing";
  EXPECT_EQ(asked, question);
  // IDCANCEL in WM_COMMAND is what the button itself would send, so the test does not depend on
  // the captions of the buttons.
  PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
  // The old box must be gone before the quit is chosen again, or closeQuestion() could find it in
  // place of the new one.
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box); }, 10s));
  win->settle();
  EXPECT_FALSE(win->ended()) << "a refused quit ended the app";
  EXPECT_TRUE(win->tray().shown());
  trayChoose(13);
  box = closeQuestion(asked);
  ASSERT_NE(box, nullptr);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(waitFor([&] { return win->ended(); })) << "a confirmed quit left the window open";
  // One call in all, so the refused quit sent none.
  EXPECT_EQ(stand.ops.callsOf("leave").size(), 1u) << "the service was not told that the app left";
  EXPECT_FALSE(win->tray().shown());
}

TEST_F(AppWindow, TrayMenuGreysConnectWhileItCannotRun) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  ASSERT_TRUE(win->tray().shown());
  struct Case {
    const char* state;
    bool connecting;
    bool grayed;
  } cases[] = {{"expired", false, true}, {"down", false, false}, {"ready", true, true}, {"ready", false, false}};
  // No refresh of the account may run behind the states set here (the menu builds its items
  // before it takes the foreground, whose refresh comes after).
  ASSERT_TRUE(win->logic().waitIdle(60s));
  for (const Case& c : cases) {
    // Both fields change in one step on the UI thread, which also handles the icon's click, so the
    // menu cannot be built from half of a case.
    win->onUi([&] {
      win->logic().withState([&](program::WindowState& s) {
        s.state = c.state;
        s.connecting = c.connecting;
      });
    });
    HWND m = openTrayMenu();
    ASSERT_NE(m, nullptr) << c.state;
    auto items = entries(m);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].grayed, c.grayed) << c.state << (c.connecting ? " while connecting" : "");
    PostMessageW(m, WM_KEYDOWN, VK_ESCAPE, 0);
    ASSERT_TRUE(waitFor([&] { return closed(m); }, 10s));
  }
  // Opening and dismissing the menu four times must not have started a connect.
  EXPECT_TRUE(stand.ops.callsOf("start").empty());
}

// Moved to a monitor of another scale: the window takes the place the system suggests and the
// edit boxes get fonts for the new DPI.
TEST_F(AppWindow, DpiChangeTakesTheSuggestedPlaceAndNewBoxFonts) {
  open();
  HWND h = win->hwnd();
  // Reads the height of the font the box uses now. The font stays the box's own, so it is not
  // deleted here.
  auto fontHeight = [&](int id) {
    LOGFONTW lf{};
    HFONT f = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(h, id), WM_GETFONT, 0, 0));
    GetObjectW(f, sizeof lf, &lf);
    return lf.lfHeight;
  };
  int dpi = std::max(96, static_cast<int>(GetDpiForWindow(h)));
  // A negative height means the size of the characters without the internal leading. 16 and 18 are
  // the sizes at 96 DPI, so at 144 they become -24 and -27.
  EXPECT_EQ(fontHeight(os::win::reportFieldId), -(dpi * 16 / 96));
  EXPECT_EQ(fontHeight(os::win::codeFieldId), -(dpi * 18 / 96));
  RECT suggested{100, 50, 100 + 740, 50 + 900};
  // Sent, so the handler is done when the call returns, and the pointer to the local rectangle
  // stays valid for as long as it is used. 192 is given for both axes.
  SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  RECT now;
  GetWindowRect(h, &now);
  // Just the corner is compared: the size follows the content and need not stay at the suggested
  // 740 by 900.
  EXPECT_EQ(now.left, 100);
  EXPECT_EQ(now.top, 50);
  // 192 * 16 / 96 = 32, and for the code box 192 * 18 / 96 = 36.
  EXPECT_EQ(fontHeight(os::win::reportFieldId), -32);
  EXPECT_EQ(fontHeight(os::win::codeFieldId), -36);
}

TEST_F(AppWindow, TaskbarCreatedAddsTheIconAgain) {
  open();
  ASSERT_TRUE(win->tray().shown());
  // Without this shown() would already be true, and the last check would pass even if the message
  // were ignored.
  win->onUi([&] { win->tray().markAbsent(); });
  // Registering the same name yields the same number in every process, so this is the message the
  // shell broadcasts when its taskbar has been created anew.
  UINT m = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(win->hwnd(), m, 0, 0);
  EXPECT_TRUE(win->tray().shown());
}

// A screen document of hostile size and content is painted without a crash and within its limits.
TEST_F(AppWindow, HostileDocumentPaints) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  std::string longName(20000, 'W');
  // In the raw string the backslashes stay as they are, so the JSON parser is the one to decode
  // the control character, the right-to-left override and the Hebrew letters. 1e300 is far beyond
  // what a 64-bit integer can hold.
  std::string doc = R"({"state":"ready","detail":")" + longName + R"(","share":"x\u0001\u202e\u05e9\u05dc\u05d5\u05dd","offer":"😀😀😀","code":")" +
                    longName + R"(","canRedeem":true,"until":1e300,"events":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i) doc += ",";
    // Day and byte counts sit at the edges of a signed 64-bit integer, the days one above the
    // minimum, and the time is close to the lowest double.
    doc += R"({"title":"\u0007)" + std::to_string(i) + R"( 😀 \u0645\u0631\u062d\u0628\u0627","days":-9223372036854775807,"bytes":9223372036854775807,"at":-1e308})";
  }
  doc += R"(],"reports":[{"id":"r1","text":")" + longName + R"(","note":"\u0000","confirmed":true,"at":1e20}]})";
  ASSERT_TRUE(win->logic().showScreen(doc));
  // The subscription screen is painted first and the main one after it, so both have to cope with
  // the same document.
  win->onUi([&] { win->logic().withState([](program::WindowState& s) { s.plansOpen = true; return 0; }); });
  auto t0 = std::chrono::steady_clock::now();
  win->settle();
  win->onUi([&] { win->logic().withState([](program::WindowState& s) { s.plansOpen = false; return 0; }); });
  win->settle();
  // The time is printed for information and no limit is checked against it.
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(IsWindow(win->hwnd()));
  std::printf("hostile document painted twice in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
