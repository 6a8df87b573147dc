// The app's real window for the screen document of the lab road's stored profile (written by
// `kvarnel-lab app screen` from the road's app directory), with the tunnel on, for screens.sh:
// prints "shot road X Y W H" and waits until the picture is taken. The document's file is the
// Unix path in KV_SCREEN_DOCUMENT; nothing leaves the process.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "os/win/utf.h"
#include "program/window/window.h"
#include "tests/window_win/app_fixture.h"
#include "tests/window_win/scenes.h"

namespace {

using namespace std::chrono_literals;

std::string readDocument(const char* unixPath) {
  std::string path = std::string("Z:") + unixPath;
  for (auto& c : path)
    if (c == '/') c = '\\';
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const char* docPath = std::getenv("KV_SCREEN_DOCUMENT");
  if (argc < 3 || !docPath) {
    std::fprintf(stderr, "usage: KV_SCREEN_DOCUMENT=FILE window_road DATA_DIR SYNC_DIR\n");
    return 2;
  }
  std::string doc = readDocument(docPath);
  if (doc.empty()) {
    std::fprintf(stderr, "window_road: no screen document in %s\n", docPath);
    return 1;
  }
  std::string syncDir = os::win::narrow(argv[2]);
  wintest::RunningWindow::Options o;
  o.dataDir = os::win::narrow(argv[1]);
  wintest::offlineScenes(o, doc);
  wintest::RunningWindow w(o);
  if (!w.hwnd()) {
    std::fprintf(stderr, "window_road: no window\n");
    return 1;
  }
  wintest::waitFor([&] { return w.logic().withState([](program::WindowState& s) { return s.state; }) == "ready"; });
  w.logic().showScreen(doc);
  w.logic().withState([](program::WindowState& s) {
    s.phase = "on";
    return 0;
  });
  w.onUi([&] { w.logic().onRefresh(); });
  w.settle();
  Sleep(300);  // the X server shows what Wine drew
  w.settle();
  RECT r;
  GetClientRect(w.hwnd(), &r);
  POINT at{0, 0};
  ClientToScreen(w.hwnd(), &at);
  std::printf("shot road %ld %ld %ld %ld\n", at.x, at.y, r.right, r.bottom);
  std::fflush(stdout);
  std::wstring done = os::win::widen(syncDir + "\\road.done");
  if (!wintest::waitFor([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }, 120s))
    std::fprintf(stderr, "window_road: no picture was taken\n");
  w.close();
  return 0;
}
