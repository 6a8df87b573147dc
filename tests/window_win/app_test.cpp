// The app's real window under Wine: the shell with the window logic, the GDI text engine and the
// tray, the account layer against the provider simulator and the service's half of the link on
// a pipe of the test's own. Clicks and typing go in as the system's own messages.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &testing_support::Provider::get();
    savedSettings = client::settings();
    savedHooks = client::hooks();
    client::setSiteURL(sim->url());
    client::settings().payDomains = {"pay.kvarnel.example"};
    client::hooks().DeviceID = [] { return std::string("w-device-1"); };
  }
  void TearDown() override {
    win.reset();
    client::settings() = savedSettings;
    client::hooks() = savedHooks;
  }
  void open(bool login = false) {
    wintest::RunningWindow::Options o;
    o.dataDir = dir.path();
    o.linkName = stand.name;
    o.login = login;
    o.pollEvery = 200ms;
    win = std::make_unique<wintest::RunningWindow>(o);
    ASSERT_NE(win->hwnd(), nullptr) << "the window was not created";
    auto* link = win->link();
    client::hooks().LoadSecret = [link] { return link->loadSecret(); };
    client::hooks().SaveSecret = [link](const std::string& s) { return link->saveSecret(s); };
  }
  std::string state() {
    return win->logic().withState([](program::WindowState& s) { return s.state; });
  }
  void click(const std::string& kind, const std::string& id = "") {
    win->settle();
    POINT p{};
    ASSERT_TRUE(win->hitCentre(kind, p, id)) << "no \"" << kind << "\" on the screen";
    PostMessageW(win->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    PostMessageW(win->hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  }
  void type(int control, const std::wstring& text) {
    HWND c = GetDlgItem(win->hwnd(), control);
    ASSERT_NE(c, nullptr);
    for (wchar_t ch : text) PostMessageW(c, WM_CHAR, ch, 1);
  }
  std::string fieldText(int control) {
    std::string out;
    win->onUi([&] {
      wchar_t buf[256] = {};
      GetWindowTextW(GetDlgItem(win->hwnd(), control), buf, 256);
      out = os::win::narrow(buf);
    });
    return out;
  }
  bool visible(int control) { return IsWindowVisible(GetDlgItem(win->hwnd(), control)) != FALSE; }
  size_t requests(const std::string& method, const std::string& path) { return sim->requests(method, path).size(); }

  testing_support::Provider* sim = nullptr;
  client::Settings savedSettings;
  client::Hooks savedHooks;
  testing_support::TempDir dir;
  wintest::LinkStandIn stand;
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
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0) << "the window must not be sizable";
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
  EXPECT_EQ(rc.right, std::max(96, dpi) * 480 / 96);
  int content = 0;
  win->onUi([&] { content = win->logic().contentHeight(); });
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_GE(content, 200);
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
    for (int y = 0; y < rc.bottom && off.x < 0; y += 3)
      for (int x = 0; x < rc.right && off.x < 0; x += 3)
        if (!win->logic().overHit(x, y)) off = POINT{x, y};
  });
  ASSERT_GE(off.x, 0);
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
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::codeFieldId) == "FRIEND1"; })) << fieldText(os::win::codeFieldId);
  click("redeem");
  ASSERT_TRUE(waitFor([&] { return requests("POST", "/api/referral") == 1; }));
  EXPECT_EQ(sim->requests("POST", "/api/referral")[0]["body"].get<std::string>().find("FRIEND1") != std::string::npos,
            true);
  ASSERT_TRUE(waitFor([&] { return fieldText(os::win::codeFieldId).empty(); })) << "an accepted code stays in the box";
  std::string note = win->logic().withState([](program::WindowState& s) { return s.redeemNote; });
  EXPECT_EQ(note.rfind("Код принят", 0), 0u) << note;
}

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
  EXPECT_EQ(stand.ops.callsOf("leave").size(), 1u) << "the service was not told that the app left";
  EXPECT_FALSE(win->tray().shown());
}

TEST_F(AppWindow, LoginStartStaysHiddenWhileTheTrayIconExists) {
  open(true);
  ASSERT_TRUE(win->tray().shown());
  win->settle();
  EXPECT_FALSE(IsWindowVisible(win->hwnd()));
  PostMessageW(win->hwnd(), os::win::msgTray, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(win->hwnd()) != FALSE; }));
}

// Moved to a monitor of another scale: the window takes the place the system suggests and the
// edit boxes get fonts for the new DPI.
TEST_F(AppWindow, DpiChangeTakesTheSuggestedPlaceAndNewBoxFonts) {
  open();
  HWND h = win->hwnd();
  auto fontHeight = [&](int id) {
    LOGFONTW lf{};
    HFONT f = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(h, id), WM_GETFONT, 0, 0));
    GetObjectW(f, sizeof lf, &lf);
    return lf.lfHeight;
  };
  int dpi = std::max(96, static_cast<int>(GetDpiForWindow(h)));
  EXPECT_EQ(fontHeight(os::win::reportFieldId), -(dpi * 16 / 96));
  EXPECT_EQ(fontHeight(os::win::codeFieldId), -(dpi * 18 / 96));
  RECT suggested{100, 50, 100 + 740, 50 + 900};
  SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  RECT now;
  GetWindowRect(h, &now);
  EXPECT_EQ(now.left, 100);
  EXPECT_EQ(now.top, 50);
  EXPECT_EQ(fontHeight(os::win::reportFieldId), -32);
  EXPECT_EQ(fontHeight(os::win::codeFieldId), -36);
}

TEST_F(AppWindow, TaskbarCreatedAddsTheIconAgain) {
  open();
  ASSERT_TRUE(win->tray().shown());
  win->onUi([&] { win->tray().markAbsent(); });
  UINT m = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(win->hwnd(), m, 0, 0);
  EXPECT_TRUE(win->tray().shown());
}

// A screen document of hostile size and content is painted without a crash and within its limits.
TEST_F(AppWindow, HostileDocumentPaints) {
  open();
  ASSERT_TRUE(waitFor([&] { return state() == "ready"; }));
  std::string longName(20000, 'W');
  std::string doc = R"({"state":"ready","detail":")" + longName + R"(","share":"x\u0001\u202e\u05e9\u05dc\u05d5\u05dd","offer":"😀😀😀","code":")" +
                    longName + R"(","canRedeem":true,"until":1e300,"events":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i) doc += ",";
    doc += R"({"title":"\u0007)" + std::to_string(i) + R"( 😀 \u0645\u0631\u062d\u0628\u0627","days":-9223372036854775807,"bytes":9223372036854775807,"at":-1e308})";
  }
  doc += R"(],"reports":[{"id":"r1","text":")" + longName + R"(","note":"\u0000","confirmed":true,"at":1e20}]})";
  ASSERT_TRUE(win->logic().showScreen(doc));
  win->onUi([&] { win->logic().withState([](program::WindowState& s) { s.plansOpen = true; return 0; }); });
  auto t0 = std::chrono::steady_clock::now();
  win->settle();
  win->onUi([&] { win->logic().withState([](program::WindowState& s) { s.plansOpen = false; return 0; }); });
  win->settle();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(IsWindow(win->hwnd()));
  std::printf("hostile document painted twice in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
