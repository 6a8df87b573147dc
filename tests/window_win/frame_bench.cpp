// How long one full frame takes under Wine with GDI: the whole WM_PAINT of the real window (DIB
// section, background, pattern, composition with GDI text, the block transfer, the edit boxes,
// the fit), timed on the UI thread over many repaints of the main and the subscription screen.
// Run by frame-bench.sh at 96 and 192 DPI; prints the median and the mean.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "os/win/utf.h"
#include "tests/window_win/app_fixture.h"
#include "tests/window_win/scenes.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_frame_bench DATA_DIR [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? _wtoi(argv[2]) : 300;
  double now = static_cast<double>(std::time(nullptr));
  wintest::RunningWindow::Options o;
  o.dataDir = os::win::narrow(argv[1]);
  wintest::offlineScenes(o, wintest::sampleDocument(true, now + 86400.0 * 23, true));
  wintest::RunningWindow w(o);
  if (!w.hwnd()) return 1;
  wintest::waitFor([&] { return w.logic().withState([](program::WindowState& s) { return s.state; }) == "ready"; });
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  for (bool plans : {false, true}) {
    w.logic().withState([&](program::WindowState& s) { return s.plansOpen = plans; });
    w.settle();
    std::vector<double> ms;
    w.onUi([&] {
      for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        InvalidateRect(w.hwnd(), nullptr, FALSE);
        UpdateWindow(w.hwnd());
        QueryPerformanceCounter(&b);
        ms.push_back(1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(freq.QuadPart));
      }
    });
    // The composition alone, into a DIB of the same size with the GDI text engine.
    std::vector<double> cms;
    w.onUi([&] {
      RECT rc;
      GetClientRect(w.hwnd(), &rc);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      bi.bmiHeader.biWidth = rc.right;
      bi.bmiHeader.biHeight = -rc.bottom;
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      void* bits = nullptr;
      HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
      HDC dc = CreateCompatibleDC(nullptr);
      HGDIOBJ old = SelectObject(dc, bmp);
      os::Canvas c;
      c.pixels = static_cast<uint32_t*>(bits);
      c.width = rc.right, c.height = rc.bottom, c.stride = rc.right;
      c.native = dc;
      int dpi = static_cast<int>(GetDpiForWindow(w.hwnd()));
      for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        w.logic().paint(c, dpi);
        GdiFlush();
        QueryPerformanceCounter(&b);
        cms.push_back(1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(freq.QuadPart));
      }
      SelectObject(dc, old);
      DeleteDC(dc);
      DeleteObject(bmp);
    });
    // The parts of the paint done by hand: a fresh DIB and DC (what the shell saves by keeping its
    // frame between paints), the transfer, the clean-up (what the whole WM_PAINT adds beyond these
    // is Wine's flush of the window to the X server and the edit box painting itself again).
    double tDib = 0, tBlt = 0, tDel = 0;
    w.onUi([&] {
      RECT rc;
      GetClientRect(w.hwnd(), &rc);
      int dpi = static_cast<int>(GetDpiForWindow(w.hwnd()));
      for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER a, b, c2, d, e;
        HDC wdc = GetDC(w.hwnd());
        QueryPerformanceCounter(&a);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = rc.right;
        bi.bmiHeader.biHeight = -rc.bottom;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        HDC dc = CreateCompatibleDC(wdc);
        HGDIOBJ old = SelectObject(dc, bmp);
        QueryPerformanceCounter(&b);
        os::Canvas c;
        c.pixels = static_cast<uint32_t*>(bits);
        c.width = rc.right, c.height = rc.bottom, c.stride = rc.right;
        c.native = dc;
        w.logic().paint(c, dpi);
        GdiFlush();
        QueryPerformanceCounter(&c2);
        BitBlt(wdc, 0, 0, rc.right, rc.bottom, dc, 0, 0, SRCCOPY);
        GdiFlush();
        QueryPerformanceCounter(&d);
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bmp);
        ReleaseDC(w.hwnd(), wdc);
        QueryPerformanceCounter(&e);
        auto msOf = [&](LARGE_INTEGER x, LARGE_INTEGER y) {
          return 1000.0 * static_cast<double>(y.QuadPart - x.QuadPart) / static_cast<double>(freq.QuadPart);
        };
        tDib += msOf(a, b), tBlt += msOf(c2, d), tDel += msOf(d, e);
      }
    });
    std::printf("  %s parts: dib+dc %.2f ms, blt %.2f ms, release %.2f ms (means)\n", plans ? "plans" : "main", tDib / rounds, tBlt / rounds, tDel / rounds);
    std::sort(cms.begin(), cms.end());
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    RECT r;
    GetClientRect(w.hwnd(), &r);
    std::printf("frame %s dpi=%u client=%ldx%ld rounds=%d median=%.2f ms mean=%.2f ms p90=%.2f ms; composition alone median=%.2f ms\n",
                plans ? "plans" : "main", GetDpiForWindow(w.hwnd()), r.right, r.bottom, rounds, ms[ms.size() / 2],
                sum / static_cast<double>(ms.size()), ms[ms.size() * 9 / 10], cms[cms.size() / 2]);
  }
  w.close();
  return 0;
}
