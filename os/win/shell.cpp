#include "os/win/shell.h"

#include <shellapi.h>

#include <algorithm>

#include "os/win/cmdline.h"
#include "os/win/shell_exec.h"
#include "os/win/utf.h"

namespace os::win {
namespace {

constexpr UINT cueBanner = 0x1501;  // EM_SETCUEBANNER
constexpr COLORREF white = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF fieldColour = RGB(0xF2, 0xF2, 0xF7);

// One window per process: the procedure finds its shell here.
Shell* theShell = nullptr;

LRESULT CALLBACK wndProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (theShell) return theShell->handle(h, m, w, l);
  return DefWindowProcW(h, m, w, l);
}

void makeDpiAware() {
  HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!shcore) return;
  using SetAwareness = HRESULT(WINAPI*)(int);
  auto fn = reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
  if (fn) fn(2);  // per monitor
}

HFONT makeFont(const wchar_t* face, int px, int weight) {
  return CreateFontW(-px, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, face);
}

HWND createControl(HWND parent, HINSTANCE module, const wchar_t* cls, DWORD style, int id, HFONT font) {
  HWND c = CreateWindowExW(0, cls, L"", style, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module, nullptr);
  if (c && font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return c;
}

int windowDpi(HWND h) {
  UINT d = h ? GetDpiForWindow(h) : 0;
  return d < 96 ? 96 : static_cast<int>(d);
}

}  // namespace

FitResult computeFit(const FitInput& in) {
  FitResult r;
  if (in.contentHeight < 200) return r;
  int dw = in.desktop.right - in.desktop.left, dh = in.desktop.bottom - in.desktop.top;
  if (dw < 200 || dh < 200) return r;
  int w = std::min(dw, static_cast<int>(in.outer.cx));
  int v = std::min(dh, static_cast<int>(in.outer.cy));
  int x = in.current.left, y = in.current.top;
  if (in.firstPlacement) {
    x = in.desktop.left + (dw - w) / 2;
    y = in.desktop.top + (dh - std::min(dh, std::max(v, in.dpi * 860 / 96))) / 2;
  }
  int room = in.desktop.bottom - y;
  int h = (v <= room || room < 200) ? v : room;
  r.x = x, r.y = y, r.w = w, r.h = h;
  r.move = !(x == in.current.left && y == in.current.top && w == in.current.right - in.current.left &&
             h == in.current.bottom - in.current.top);
  return r;
}

Shell::~Shell() {
  if (theShell == this) theShell = nullptr;
  dropBack();
  if (fieldFont_) DeleteObject(fieldFont_);
  if (codeFont_) DeleteObject(codeFont_);
  if (white_) DeleteObject(white_);
  if (field_) DeleteObject(field_);
}

void Shell::makeFieldFonts(int dpi) {
  HFONT f = makeFont(L"Segoe UI", dpi * 16 / 96, 400);
  HFONT c = makeFont(L"Consolas", dpi * 18 / 96, 700);
  if (report_ && f) SendMessageW(report_, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
  if (code_ && c) SendMessageW(code_, WM_SETFONT, reinterpret_cast<WPARAM>(c), TRUE);
  if (fieldFont_) DeleteObject(fieldFont_);
  if (codeFont_) DeleteObject(codeFont_);
  fieldFont_ = f, codeFont_ = c;
}

bool Shell::create(const Options& o) {
  makeDpiAware();
  module_ = GetModuleHandleW(nullptr);
  hand_ = LoadCursorW(nullptr, IDC_HAND);
  white_ = CreateSolidBrush(white);
  field_ = CreateSolidBrush(fieldColour);
  HICON icon = LoadIconW(module_, MAKEINTRESOURCEW(1));
  theShell = this;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_VREDRAW | CS_HREDRAW;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = module_;
  wc.hIcon = icon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = windowClass;
  RegisterClassExW(&wc);

  HWND h = CreateWindowExW(0, windowClass, o.title.c_str(), windowStyle, 180, 40, 496, 680, nullptr, nullptr,
                           module_, nullptr);
  hwnd_ = h;
  if (!h) return false;

  int dpi = windowDpi(h);
  report_ = createControl(h, module_, L"EDIT", WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, reportFieldId, nullptr);
  code_ = createControl(h, module_, L"EDIT", WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL | ES_UPPERCASE, codeFieldId,
                        nullptr);
  makeFieldFonts(dpi);
  if (report_ && !o.reportCue.empty())
    SendMessageW(report_, cueBanner, 1, reinterpret_cast<LPARAM>(o.reportCue.c_str()));
  if (code_) SendMessageW(code_, cueBanner, 1, reinterpret_cast<LPARAM>(o.codeCue.c_str()));
  if (code_) SendMessageW(code_, EM_LIMITTEXT, 16, 0);
  return true;
}

void Shell::showFirst(bool hidden) {
  HWND h = hwnd_;
  if (!h) return;
  if (!hidden) ShowWindow(h, SW_SHOW);
  InvalidateRect(h, nullptr, FALSE);
}

int Shell::run() {
  MSG msg;
  for (;;) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r < 1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

int Shell::dpi() const { return windowDpi(hwnd_); }

void Shell::fitWindow(int contentHeight) {
  HWND h = hwnd_;
  if (!h || contentHeight < 200) return;
  FitInput in;
  in.contentHeight = contentHeight;
  in.dpi = windowDpi(h);
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &in.desktop, 0)) return;
  if (in.desktop.right - in.desktop.left < 200 || in.desktop.bottom - in.desktop.top < 200) return;
  RECT outer{0, 0, in.dpi * 480 / 96, contentHeight};
  // The frame at the window's own DPI: on a second monitor of another scale the system's metrics
  // would give the wrong caption height.
  AdjustWindowRectExForDpi(&outer, windowStyle, FALSE, 0, static_cast<UINT>(in.dpi));
  in.outer = {outer.right - outer.left, outer.bottom - outer.top};
  GetWindowRect(h, &in.current);
  in.firstPlacement = !placed_;
  placed_ = true;
  FitResult r = computeFit(in);
  if (r.move) MoveWindow(h, r.x, r.y, r.w, r.h, TRUE);
}

void Shell::placeField(int id, int x, int y, int w, int h, bool show) {
  HWND c = id == reportFieldId ? report_ : id == codeFieldId ? code_ : nullptr;
  if (!c) return;
  if (!show) {
    if (IsWindowVisible(c)) ShowWindow(c, SW_HIDE);
    return;
  }
  RECT now;
  GetWindowRect(c, &now);
  MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&now), 2);
  if (now.left != x || now.top != y || now.right - now.left != w || now.bottom - now.top != h)
    MoveWindow(c, x, y, w, h, TRUE);
  if (!IsWindowVisible(c)) ShowWindow(c, SW_SHOW);
}

void Shell::focusField(int id) {
  HWND c = id == reportFieldId ? report_ : id == codeFieldId ? code_ : nullptr;
  if (c) SetFocus(c);
}

std::string Shell::fieldText(int id) {
  HWND c = id == reportFieldId ? report_ : id == codeFieldId ? code_ : nullptr;
  if (!c) return "";
  int n = GetWindowTextLengthW(c);
  if (n <= 0) return "";
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(c, buf.data(), n + 1);
  buf.resize(static_cast<size_t>(std::max(got, 0)));
  return narrow(buf);
}

void Shell::setFieldText(int id, const std::string& text) {
  HWND c = id == reportFieldId ? report_ : id == codeFieldId ? code_ : nullptr;
  if (c) SetWindowTextW(c, widen(text).c_str());
}

void Shell::invalidate() {
  if (HWND h = hwnd_) InvalidateRect(h, nullptr, FALSE);
}

void Shell::show() {
  HWND h = hwnd_;
  if (!h) return;
  ShowWindow(h, SW_RESTORE);
  SetForegroundWindow(h);
  InvalidateRect(h, nullptr, FALSE);
}

void Shell::hide() {
  if (HWND h = hwnd_) ShowWindow(h, SW_HIDE);
}

void Shell::destroy() {
  if (HWND h = hwnd_) DestroyWindow(h);
}

void Shell::postRefresh() {
  if (HWND h = hwnd_) PostMessageW(h, msgRefresh, 0, 0);
}

void Shell::postClose() {
  if (HWND h = hwnd_) PostMessageW(h, msgClose, 0, 0);
}

bool Shell::cursorIn(POINT& p) {
  HWND h = hwnd_;
  return h && GetCursorPos(&p) && ScreenToClient(h, &p);
}

int Shell::messageBox(const std::wstring& text, UINT type) {
  return MessageBoxW(hwnd_, text.c_str(), L"Кварнел", type);
}

POINT Shell::toScreen(POINT p) {
  if (HWND h = hwnd_) ClientToScreen(h, &p);
  return p;
}

UINT Shell::popupMenu(const std::vector<MenuItem>& items, POINT screen, UINT flags) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return 0;
  for (auto& it : items) {
    if (it.id == 0 && it.text.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT f = MF_STRING | (it.checked ? MF_CHECKED : 0) | (it.grayed ? MF_GRAYED : 0);
    AppendMenuW(menu, f, it.id, it.text.c_str());
  }
  UINT id = static_cast<UINT>(TrackPopupMenu(menu, flags | TPM_RETURNCMD, screen.x, screen.y, 0, hwnd_, nullptr));
  DestroyMenu(menu);
  return id;
}

void Shell::dropBack() {
  if (backDc_) {
    SelectObject(backDc_, backOld_);
    DeleteDC(backDc_);
  }
  if (backBmp_) DeleteObject(backBmp_);
  backDc_ = nullptr, backBmp_ = nullptr, backOld_ = nullptr, backBits_ = nullptr;
  backW_ = backH_ = 0;
}

bool Shell::ensureBack(HDC wdc, int w, int h) {
  if (backDc_ && backW_ == w && backH_ == h) return true;
  dropBack();
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // rows top to bottom
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bmp || !bits) {
    if (bmp) DeleteObject(bmp);
    return false;
  }
  HDC mdc = CreateCompatibleDC(wdc);
  if (!mdc) {
    DeleteObject(bmp);
    return false;
  }
  backBmp_ = bmp, backDc_ = mdc, backBits_ = bits, backW_ = w, backH_ = h;
  backOld_ = SelectObject(mdc, bmp);
  return true;
}

void Shell::paint() {
  HWND h = hwnd_;
  PAINTSTRUCT ps;
  HDC wdc = BeginPaint(h, &ps);
  if (!wdc) return;
  int content = 0;
  RECT rc;
  GetClientRect(h, &rc);
  int w = rc.right - rc.left, hh = rc.bottom - rc.top;
  if (w > 1 && hh > 1 && ensureBack(wdc, w, hh)) {
    // The whole frame is composed every time (the hits and the content height come from it); only
    // the part the system asks for goes to the screen.
    PaintTarget t{static_cast<uint8_t*>(backBits_), w, hh, backDc_, windowDpi(h)};
    content = ev_.paint(t);
    GdiFlush();
    RECT r = ps.rcPaint;
    if (IsRectEmpty(&r)) r = rc;
    BitBlt(wdc, r.left, r.top, r.right - r.left, r.bottom - r.top, backDc_, r.left, r.top, SRCCOPY);
    ev_.placeFields();
  }
  EndPaint(h, &ps);
  fitWindow(content);
}

LRESULT Shell::handle(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (taskbarMsg_ != 0 && m == taskbarMsg_) {
    ev_.taskbarCreated();
    return 0;
  }
  switch (m) {
    case WM_DESTROY:
      ev_.destroyed();
      hwnd_ = nullptr;
      dropBack();
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
    case msgRefresh:
      ev_.refresh();
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(w) != 0) ev_.activated();
      return DefWindowProcW(h, m, w, l);
    case WM_PAINT:
      paint();
      return 0;
    case WM_CLOSE:
      if (ev_.closeRequest()) return DefWindowProcW(h, m, w, l);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETCURSOR: {
      // Over the edit boxes their own cursor stays.
      POINT p;
      if (reinterpret_cast<HWND>(w) == h && hand_ && cursorIn(p) && ev_.overHit(p.x, p.y)) {
        SetCursor(hand_);
        return 1;
      }
      return DefWindowProcW(h, m, w, l);
    }
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(w);
      if (reinterpret_cast<HWND>(l) == report_) {
        SetBkColor(dc, fieldColour);
        return reinterpret_cast<LRESULT>(field_);
      }
      SetBkColor(dc, white);
      return reinterpret_cast<LRESULT>(white_);
    }
    case WM_LBUTTONDOWN:
      ev_.click(static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)));
      return 0;
    case WM_MOUSEWHEEL:
      ev_.wheel(static_cast<short>(HIWORD(w)));
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI: take the size the system suggests; the next paint
      // re-makes the paint fonts and fits the height. The box fonts follow too.
      auto* r = reinterpret_cast<const RECT*>(l);
      makeFieldFonts(std::max(96, static_cast<int>(HIWORD(w))));
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(h, nullptr, FALSE);
      return 0;
    }
    case msgTray:
      ev_.trayEvent(static_cast<UINT>(LOWORD(l)));
      return 0;
    case msgClose:
      DestroyWindow(h);
      return 0;
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

bool writeClipboard(HWND owner, const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  std::wstring w = widen(text);
  if (w.empty()) return false;
  size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) return false;
  void* p = GlobalLock(mem);
  if (!p) {
    GlobalFree(mem);
    return false;
  }
  memcpy(p, w.c_str(), bytes);
  GlobalUnlock(mem);
  if (!OpenClipboard(owner)) {
    GlobalFree(mem);
    return false;
  }
  EmptyClipboard();
  bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  CloseClipboard();
  if (!ok) GlobalFree(mem);  // still ours when the clipboard did not take it
  return ok;
}

void openLink(const std::string& url) {
  std::wstring file = widen(url);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.lpFile = file.c_str();
  sei.nShow = SW_SHOWNORMAL;
  (void)shellExecute(sei);  // nothing to tell the user beyond what the shell shows
}

std::wstring edgeCommandLine(const std::wstring& exe, const std::string& url) {
  // The URL is one quoted argument, so nothing in it can add switches of its own.
  return commandLine(exe, {L"--app=" + widen(url), L"--window-size=460,700"});
}

bool openEdgeApp(const std::string& url) {
  static const wchar_t* paths[] = {L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                   L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"};
  for (const wchar_t* exe : paths) {
    if (GetFileAttributesW(exe) == INVALID_FILE_ATTRIBUTES) continue;
    std::wstring cmd = edgeCommandLine(exe, url);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return true;
    }
  }
  return false;
}

}  // namespace os::win
