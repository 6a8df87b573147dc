// Puts the app's real window through the screens people look at, one after the other, for the
// screenshot script (screens.sh): for each scene it prints "shot NAME X Y W H" (the window's
// rectangle on the screen) and waits until the script has taken the picture (NAME.done appears in
// the sync directory). The account layer is a stand-in that never leaves the process.
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "os/win/shell.h"
#include "os/win/utf.h"
#include "program/window/window.h"
#include "tests/window_win/app_fixture.h"
#include "tests/window_win/scenes.h"

namespace {

using namespace std::chrono_literals;
using wintest::sampleDocument;

std::string syncDir;

void shot(wintest::RunningWindow& w, const std::string& name) {
  w.settle();
  Sleep(300);  // the X server shows what Wine drew
  w.settle();
  // The client area: without a window manager nobody draws the caption.
  RECT r;
  GetClientRect(w.hwnd(), &r);
  POINT o{0, 0};
  ClientToScreen(w.hwnd(), &o);
  std::printf("shot %s %ld %ld %ld %ld\n", name.c_str(), o.x, o.y, r.right, r.bottom);
  std::fflush(stdout);
  std::wstring done = os::win::widen(syncDir + "\\" + name + ".done");
  if (!wintest::waitFor([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }, 120s))
    std::fprintf(stderr, "screens: no picture of %s was taken\n", name.c_str());
}

void scene(wintest::RunningWindow& w, const std::string& d, const std::function<void(program::WindowState&)>& set) {
  wintest::setSceneDocument(d);
  w.logic().showScreen(d);
  w.logic().withState([&](program::WindowState& s) {
    set(s);
    return 0;
  });
  w.onUi([&] { w.logic().onRefresh(); });
}

void type(HWND h, int id, const std::wstring& text) {
  HWND c = GetDlgItem(h, id);
  SetWindowTextW(c, L"");
  for (wchar_t ch : text) SendMessageW(c, WM_CHAR, ch, 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_screens DATA_DIR SYNC_DIR\n");
    return 2;
  }
  syncDir = os::win::narrow(argv[2]);
  double now = static_cast<double>(std::time(nullptr));
  double month = now + 86400.0 * 23 + 3600;
  wintest::RunningWindow::Options o;
  o.dataDir = os::win::narrow(argv[1]);
  wintest::offlineScenes(o, sampleDocument(true, month, false));
  wintest::RunningWindow w(o);
  if (!w.hwnd()) {
    std::fprintf(stderr, "screens: no window\n");
    return 1;
  }
  wintest::waitFor([&] { return w.logic().withState([](program::WindowState& s) { return s.state; }) == "ready"; });
  HWND h = w.hwnd();

  scene(w, sampleDocument(true, month, false), [](auto& s) { s.phase = "off"; });
  shot(w, "main-off");
  scene(w, sampleDocument(true, month, false), [](auto& s) { s.phase = "wait"; });
  shot(w, "main-wait");
  scene(w, sampleDocument(true, month, false), [](auto& s) { s.phase = "on"; });
  shot(w, "main-on");
  scene(w, sampleDocument(true, month, false), [](auto& s) {
    s.phase = "off";
    s.phaseNote = "Рукопожатие не прошло";
  });
  shot(w, "main-note");
  scene(w, sampleDocument(true, month, true), [](auto& s) {
    s.phase = "on";
    s.phaseNote = "";
    s.formOpen = true;
  });
  type(h, os::win::reportFieldId, L"kinopoisk.ru");
  shot(w, "report-form");
  scene(w, sampleDocument(true, month, true), [](auto& s) {
    s.formOpen = true;
    s.reportError = "Не отправилось";
  });
  shot(w, "report-error");
  scene(w, sampleDocument(true, month, false), [](auto& s) {
    s.formOpen = false;
    s.reportError = "";
    s.redeemNote = "Код принят: +7 дней";
  });
  type(h, os::win::codeFieldId, L"friend1");
  w.settle();
  // The share card sits below the fold on a short screen: scroll to its end.
  PostMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-1200)), 0);
  shot(w, "share-code");
  PostMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, 2400), 0);
  scene(w, sampleDocument(true, now + 3 * 86400.0, false), [](auto& s) {
    s.redeemNote = "";
    s.phase = "off";
  });
  shot(w, "main-soon");
  scene(w, sampleDocument(false, now - 86400.0, false), [](auto& s) { s.state = "expired"; });
  shot(w, "main-expired");
  scene(w, sampleDocument(true, month, false), [](auto& s) {
    s.state = "update";
    s.detail = "Вышла новая версия";
  });
  shot(w, "update");
  scene(w, sampleDocument(true, month, false), [](auto& s) {
    s.state = "update";
    s.downloading = true;
  });
  shot(w, "update-downloading");
  scene(w, sampleDocument(true, month, false), [](auto& s) {
    s.state = "ready";
    s.downloading = false;
    s.plansOpen = true;
  });
  shot(w, "plans-card");
  scene(w, sampleDocument(false, month, false), [](auto& s) {
    s.plansOpen = true;
    s.plan = 3;
  });
  shot(w, "plans-nocard");
  w.close();
  return 0;
}
