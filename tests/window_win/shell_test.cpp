// The Win32 pieces of the window under Wine: the sizing arithmetic, the GDI text engine with
// Cyrillic, the clipboard, the Edge command line, the tray icon and its promotion in the registry.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <process.h>

#include <objbase.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/win/cmdline.h"
#include "os/win/gdi_text.h"
#include "os/instance.h"
#include "os/win/shell.h"
#include "os/win/shell_exec.h"
#include "os/win/tray.h"
#include "os/win/utf.h"

namespace {

using os::win::computeFit;
using os::win::FitInput;

FitInput fit(int content, RECT desktop, RECT current, bool first, int dpi = 96) {
  FitInput in;
  in.contentHeight = content;
  in.dpi = dpi;
  in.desktop = desktop;
  RECT outer{0, 0, dpi * 480 / 96, content};
  AdjustWindowRectEx(&outer, os::win::windowStyle, FALSE, 0);
  in.outer = {outer.right - outer.left, outer.bottom - outer.top};
  in.current = current;
  in.firstPlacement = first;
  return in;
}

TEST(Fit, SizesAndPlacesByTheContent) {
  RECT desk{0, 0, 1600, 1160};
  RECT now{180, 40, 180 + 496, 40 + 680};
  int frameW, frameH;
  {
    RECT r{0, 0, 480, 500};
    AdjustWindowRectEx(&r, os::win::windowStyle, FALSE, 0);
    frameW = (r.right - r.left) - 480, frameH = (r.bottom - r.top) - 500;
  }
  // Too small to size: left alone.
  EXPECT_FALSE(computeFit(fit(199, desk, now, true)).move);
  auto r = computeFit(fit(200, desk, now, true));
  EXPECT_TRUE(r.move);
  EXPECT_EQ(r.h, 200 + frameH);
  // First placement: centred across, top where an 860-pixel window's top would be.
  r = computeFit(fit(500, desk, now, true));
  EXPECT_EQ(r.w, 480 + frameW);
  EXPECT_EQ(r.x, (1600 - r.w) / 2);
  EXPECT_EQ(r.y, (1160 - 860) / 2);
  // Later paints keep the user's position.
  r = computeFit(fit(500, desk, RECT{33, 44, 33 + 10, 44 + 10}, false));
  EXPECT_EQ(r.x, 33);
  EXPECT_EQ(r.y, 44);
  // A desktop narrower than the window: as wide as the desktop.
  r = computeFit(fit(500, RECT{0, 0, 400, 1160}, now, false));
  EXPECT_EQ(r.w, 400);
  // Room below the top under 200: the full height stays.
  r = computeFit(fit(500, desk, RECT{0, 1010, 10, 1020}, false));
  EXPECT_EQ(r.h, 500 + frameH);
  // 300 pixels of room for 500 of content: 300 tall.
  r = computeFit(fit(500, desk, RECT{0, 860, 10, 870}, false));
  EXPECT_EQ(r.h, 300);
  // A tiny desktop: left alone.
  EXPECT_FALSE(computeFit(fit(500, RECT{0, 0, 199, 1000}, now, false)).move);
  // Already there: no move.
  RECT there{r.x, r.y, r.x + r.w, r.y + r.h};
  EXPECT_FALSE(computeFit(fit(500, desk, there, false)).move);
  // 144 DPI: the client is 720 wide.
  r = computeFit(fit(500, desk, now, false, 144));
  RECT o{0, 0, 720, 500};
  AdjustWindowRectEx(&o, os::win::windowStyle, FALSE, 0);
  EXPECT_EQ(r.w, o.right - o.left);
}

TEST(EdgeCommandLine, AnUrlStaysOneArgument) {
  // What an https URL may carry after parsing: quotes, backslashes, spaces, a fake switch.
  const std::vector<std::wstring> urls = {
      L"https://pay.example/a b", L"https://pay.example/x\" --renderer-cmd-prefix=calc \"",
      L"https://pay.example/\\\\\"", L"https://pay.example/end\\", L"https://pay.example/?q=1&r=2"};
  const std::wstring exe = L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
  for (auto& u : urls) {
    std::wstring line = os::win::edgeCommandLine(exe, os::win::narrow(u));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3) << os::win::narrow(line);
    EXPECT_EQ(std::wstring(argv[0]), exe);
    EXPECT_EQ(std::wstring(argv[1]), L"--app=" + u);
    EXPECT_EQ(std::wstring(argv[2]), L"--window-size=460,700");
    LocalFree(argv);
  }
}

struct Dib {
  Dib(int w, int h) : w(w), h(h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bmp);
    auto* p = static_cast<uint32_t*>(bits);
    for (int i = 0; i < w * h; ++i) p[i] = 0xFFFFFFFF;
  }
  ~Dib() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
  }
  os::Canvas canvas() const {
    os::Canvas c;
    c.pixels = static_cast<uint32_t*>(bits);
    c.width = w, c.height = h, c.stride = w;
    c.native = dc;
    return c;
  }
  int inked(int x0, int y0, int x1, int y1) const {
    int n = 0;
    auto* p = static_cast<uint32_t*>(bits);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if ((p[y * w + x] & 0xFFFFFF) != 0xFFFFFF) ++n;
    return n;
  }
  int w, h;
  void* bits = nullptr;
  HBITMAP bmp;
  HDC dc;
  HGDIOBJ old;
};

TEST(GdiText, CyrillicHasGlyphsInTheFacesTheWindowAsksFor) {
  os::win::GdiText te;
  for (const char* face : {"Segoe UI", "Consolas"}) {
    os::Font f = te.makeFont(face, 16, 400);
    ASSERT_NE(f, 0u);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(f));
    wchar_t got[64] = {};
    GetTextFaceW(dc, 64, got);
    std::wstring text = L"Кварнел подключено ёЁ №";
    std::vector<WORD> idx(text.size());
    ASSERT_NE(GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), idx.data(), GGI_MARK_NONEXISTING_GLYPHS),
              GDI_ERROR);
    for (size_t i = 0; i < idx.size(); ++i)
      EXPECT_NE(idx[i], 0xFFFF) << face << " (" << os::win::narrow(got) << ") lacks a glyph at " << i;
    std::printf("%s maps to %s\n", face, os::win::narrow(got).c_str());
    SelectObject(dc, old);
    DeleteDC(dc);
    te.deleteFont(f);
  }
}

// The faces lack the rouble sign; it must come from the linked fallback in every weight the
// window draws prices in, not as the missing-glyph box (drawn the same as a code point no face has).
TEST(GdiText, RoubleSignDrawsInEveryWeight) {
  os::win::GdiText te;
  struct Case {
    const char* face;
    int weight;
  };
  for (Case c : {Case{"Segoe UI", 400}, Case{"Segoe UI", 600}, Case{"Segoe UI", 700}, Case{"Consolas", 700}}) {
    os::Font f = te.makeFont(c.face, 24, c.weight);
    ASSERT_NE(f, 0u);
    auto pixels = [&](const char* text) {
      Dib d(48, 40);
      te.drawText(d.canvas(), text, f, os::Rgb{0, 0, 0}, os::RectI{4, 4, 40, 32}, 0x20);
      GdiFlush();
      auto* p = static_cast<const uint32_t*>(d.bits);
      return std::vector<uint32_t>(p, p + 48 * 40);
    };
    auto rouble = pixels("₽"), missing = pixels("\uE000");
    EXPECT_NE(rouble, missing) << c.face << " " << c.weight << " draws the rouble sign as a box";
    EXPECT_NE(rouble, pixels(" ")) << c.face << " " << c.weight << " draws nothing for the rouble sign";
    te.deleteFont(f);
  }
}

TEST(GdiText, MeasuresWrapsAndDrawsInsideItsBox) {
  os::win::GdiText te;
  os::Font f = te.makeFont("Segoe UI", 15, 400);
  ASSERT_NE(f, 0u);
  EXPECT_EQ(te.measure("", f, 200), 0);
  EXPECT_EQ(te.textWidth("", f), 0);
  EXPECT_EQ(te.textWidth("Кварнел", 0), 0);
  int one = te.measure("Кварнел", f, 400);
  EXPECT_GE(one, 15);
  EXPECT_LT(one, 40);
  int wide = te.textWidth("Кварнел работает", f);
  EXPECT_GT(wide, te.textWidth("Кварнел", f));
  // Wrapped at a third of its width the text takes at least two more lines.
  EXPECT_GE(te.measure("Кварнел работает возле часов", f, wide / 2), 3 * one);
  // "&" is drawn, not taken as a mnemonic prefix: "&&" is as wide as two ampersands.
  EXPECT_GT(te.textWidth("A&&B", f), te.textWidth("AB", f));

  Dib d(200, 60);
  te.drawText(d.canvas(), "Привет", f, os::Rgb{0x1D, 0x1D, 0x1F}, os::RectI{10, 10, 120, 30}, 0x20);
  EXPECT_GT(d.inked(10, 10, 130, 40), 20);
  EXPECT_EQ(d.inked(0, 0, 200, 10) + d.inked(0, 40, 200, 60) + d.inked(130, 0, 200, 60) + d.inked(0, 0, 10, 60), 0)
      << "text outside its box";
  // Empty box, empty text, no font: nothing.
  Dib e(50, 20);
  te.drawText(e.canvas(), "Привет", f, {}, os::RectI{0, 0, 0, 20}, 0);
  te.drawText(e.canvas(), "", f, {}, os::RectI{0, 0, 50, 20}, 0);
  te.drawText(e.canvas(), "Привет", 0, {}, os::RectI{0, 0, 50, 20}, 0);
  EXPECT_EQ(e.inked(0, 0, 50, 20), 0);
  // Bytes that are not UTF-8, control characters and a right-to-left run are drawn, not fatal.
  te.drawText(e.canvas(), std::string("\xff\xfe\x01\x7f \xd7\xa9\xd7\x9c", 9), f, {}, os::RectI{0, 0, 50, 20}, 16);
  EXPECT_GE(te.measure(std::string(100000, 'x'), f, 300), 1);
  te.deleteFont(f);
}

// Measurements are kept between paints: a kept one must never answer for another width or font,
// nor outlive its font.
TEST(GdiText, KeptMeasurementsFollowWidthAndFont) {
  os::win::GdiText te;
  const std::string text = "Кварнел работает возле часов";
  os::Font small = te.makeFont("Segoe UI", 15, 400), big = te.makeFont("Segoe UI", 30, 400);
  int line = te.measure(text, small, 4000);
  int wide = te.textWidth(text, small);
  EXPECT_GE(te.measure(text, small, wide / 2), 2 * line) << "a narrower box took the one-line height";
  EXPECT_EQ(te.measure(text, small, 4000), line);
  EXPECT_GT(te.textWidth(text, big), wide) << "another font took the first font's width";
  EXPECT_GT(te.measure(text, big, 4000), line);
  te.deleteFont(small);
  te.deleteFont(big);
  for (int i = 0; i < 20; ++i) {  // new fonts, whatever handles they get, measure as themselves
    os::Font f = te.makeFont("Segoe UI", 30, 400);
    EXPECT_GT(te.textWidth(text, f), wide);
    te.deleteFont(f);
    f = te.makeFont("Segoe UI", 15, 400);
    EXPECT_EQ(te.textWidth(text, f), wide);
    te.deleteFont(f);
  }
}

std::wstring readClipboard() {
  std::wstring out;
  if (!OpenClipboard(nullptr)) return L"<closed>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

TEST(Clipboard, HoldsTheUnicodeTextAndRefusesWhatItCannotHold) {
  ASSERT_TRUE(os::win::writeClipboard(nullptr, "Код: ЁЖ-42"));
  EXPECT_EQ(os::win::narrow(readClipboard()), "Код: ЁЖ-42");
  EXPECT_FALSE(os::win::writeClipboard(nullptr, ""));
  EXPECT_FALSE(os::win::writeClipboard(nullptr, std::string("a\0b", 3)));
  EXPECT_EQ(os::win::narrow(readClipboard()), "Код: ЁЖ-42") << "a refused text replaced the clipboard";
}

TEST(TrayText, CutsWithoutSplittingAPair) {
  EXPECT_EQ(os::win::cutUnits(L"abc", 5), L"abc");
  EXPECT_EQ(os::win::cutUnits(L"abcdef", 3), L"abc");
  std::wstring s = L"ab\xD83D\xDE00";  // an emoji after two letters
  EXPECT_EQ(os::win::cutUnits(s, 3), L"ab");
  EXPECT_EQ(os::win::cutUnits(s, 4), s);
}

// The per-icon settings under a key of this test's own.
struct IconSettings {
  IconSettings() : key(L"Software\\KvarnelTest\\Icons-" + std::to_wstring(_getpid())) {}
  ~IconSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
  void entry(const std::wstring& name, const std::wstring& exe) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, L"ExecutablePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                   static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  void set(const std::wstring& name, DWORD type, const void* data, DWORD size) {
    RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\" + name).c_str(), L"IsPromoted", type, data, size);
  }
  std::wstring promoted(const std::wstring& name) {
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegGetValueW(HKEY_CURRENT_USER, (key + L"\\" + name).c_str(), L"IsPromoted", RRF_RT_ANY, &type, &v, &size) !=
        ERROR_SUCCESS)
      return L"-";
    return type == REG_DWORD ? std::to_wstring(v) : L"other";
  }
  std::wstring key;
};

TEST(TrayPromotion, MarksOurEntryOnceAndKeepsWhatTheUserSet) {
  const std::wstring suffix = L"\\Кварнел\\Кварнел.exe";
  int logged = 0;
  auto onPromoted = [&] { ++logged; };
  bool missing = false;
  {
    IconSettings s;
    EXPECT_FALSE(os::win::promoteOnce(s.key, suffix, onPromoted, missing));
    EXPECT_TRUE(missing) << "no settings key: the rounds end for good";
    s.entry(L"1", L"C:\\Windows\\explorer.exe");
    EXPECT_FALSE(os::win::promoteOnce(s.key, suffix, onPromoted, missing));
    EXPECT_FALSE(missing) << "no entry of ours yet: try again next round";
    s.entry(L"2", L"C:\\USERS\\A\\APPDATA\\LOCAL\\КВАРНЕЛ\\КВАРНЕЛ.EXE");
    EXPECT_TRUE(os::win::promoteOnce(s.key, suffix, onPromoted, missing));
    EXPECT_EQ(s.promoted(L"2"), L"1");
    EXPECT_EQ(s.promoted(L"1"), L"-");
    EXPECT_EQ(logged, 1);
  }
  {
    IconSettings s;
    s.entry(L"a", L"C:\\P\\Кварнел\\Кварнел.exe");
    DWORD zero = 0;
    s.set(L"a", REG_DWORD, &zero, sizeof zero);
    EXPECT_TRUE(os::win::promoteOnce(s.key, suffix, onPromoted, missing));
    EXPECT_EQ(s.promoted(L"a"), L"0") << "the user's choice was overwritten";
    EXPECT_EQ(logged, 1);
    // Not an integer: ours to write.
    s.set(L"a", REG_SZ, L"x", 4);
    EXPECT_TRUE(os::win::promoteOnce(s.key, suffix, onPromoted, missing));
    EXPECT_EQ(s.promoted(L"a"), L"1");
  }
}

LRESULT CALLBACK plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST(Tray, AddsTheIconChangesTheTipAndRemovesIt) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KvTrayTest";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, L"KvTrayTest", L"t", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(h, nullptr);
  os::win::Tray tray;
  EXPECT_NE(tray.taskbarMessage(), 0u);
  EXPECT_EQ(tray.taskbarMessage(), tray.taskbarMessage());
  EXPECT_FALSE(tray.note(L"x", L"y")) << "a balloon without an icon";
  ASSERT_TRUE(tray.add(h, L"Кварнел — отключено")) << "the shell refused the icon";
  EXPECT_TRUE(tray.shown());
  tray.setTip(L"Кварнел — подключено");
  EXPECT_TRUE(tray.note(L"Кварнел", std::wstring(300, L'ж'))) << "a long balloon text is cut, not refused";
  // After the shell restarts the icon is added afresh.
  tray.markAbsent();
  EXPECT_FALSE(tray.shown());
  EXPECT_TRUE(tray.add(h, L"Кварнел — подключено"));
  tray.remove();
  EXPECT_FALSE(tray.shown());
  DestroyWindow(h);
}

// What the shell saw of its caller: the apartment of the calling thread, the flags, the thread.
struct ShellCall {
  int apartment = -1;  // APTTYPE, or -1 without COM
  ULONG mask = 0;
  std::wstring verb, file;
  DWORD thread = 0;
};
ShellCall lastShellCall;

bool singleThreaded(int apartment) { return apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA; }

BOOL WINAPI recordShellCall(SHELLEXECUTEINFOW* sei) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  lastShellCall = {};
  if (SUCCEEDED(CoGetApartmentType(&type, &qualifier))) lastShellCall.apartment = type;
  lastShellCall.mask = sei->fMask;
  lastShellCall.verb = sei->lpVerb ? sei->lpVerb : L"";
  lastShellCall.file = sei->lpFile ? sei->lpFile : L"";
  lastShellCall.thread = GetCurrentThreadId();
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

int apartmentHere() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? int(type) : -1;
}

TEST(ShellCalls, RunInASingleThreadedApartmentAndWaitForTheActivation) {
  os::win::setShellExecuteForTest(recordShellCall);
  // A task thread without COM, which ends right after: the call had its apartment and waited.
  std::thread([] {
    os::win::openLink("https://kvarnel.example/oferta.html");
    EXPECT_EQ(apartmentHere(), -1) << "the thread's COM is undone after the call";
  }).join();
  EXPECT_TRUE(singleThreaded(lastShellCall.apartment)) << lastShellCall.apartment;
  EXPECT_TRUE(lastShellCall.mask & SEE_MASK_NOASYNC);
  EXPECT_EQ(lastShellCall.file, L"https://kvarnel.example/oferta.html");

  // A thread of the multithreaded apartment keeps it; the shell gets a thread of its own.
  std::thread([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    DWORD self = GetCurrentThreadId();
    EXPECT_FALSE(os::runElevated("C:\\x\\Кварнел.exe", "--install", std::chrono::milliseconds(10)));
    EXPECT_TRUE(singleThreaded(lastShellCall.apartment)) << lastShellCall.apartment;
    EXPECT_NE(lastShellCall.thread, self);
    EXPECT_EQ(lastShellCall.verb, L"runas");
    EXPECT_EQ(lastShellCall.mask & (SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS), ULONG(SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS));
    EXPECT_EQ(apartmentHere(), APTTYPE_MTA);
    CoUninitialize();
  }).join();

  // On a thread that is already single-threaded, its own apartment serves and stays.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.lpFile = L"x";
  EXPECT_FALSE(os::win::shellExecute(sei));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << "the shell's own error is what the caller sees";
  EXPECT_EQ(lastShellCall.thread, GetCurrentThreadId());
  EXPECT_TRUE(singleThreaded(apartmentHere()));
  CoUninitialize();
  os::win::setShellExecuteForTest(nullptr);
}

}  // namespace
