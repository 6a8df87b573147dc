#pragma once
// The app's one top-level window on Win32: class, styles, message loop, the two edit boxes, the
// paint into a 32-bit top-down DIB section, sizing after each paint, DPI changes, cursor, and the
// small shell services (clipboard, links, menus, message boxes). What the window shows and what a
// click does belong to the caller, reached through ShellEvents on the UI thread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace os::win {

inline constexpr UINT msgRefresh = WM_APP;      // the state changed: clear boxes if asked, repaint
inline constexpr UINT msgTray = WM_APP + 1;     // the tray icon's callback
inline constexpr UINT msgClose = WM_APP + 2;    // destroy the window now
inline constexpr int reportFieldId = 102;
inline constexpr int codeFieldId = 103;
inline constexpr DWORD windowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0x00CA0000
inline constexpr const wchar_t* windowClass = L"OrmeskWindow";

// What a paint hands the caller: the DIB's pixels (BGRA, rows top to bottom, fourth byte 255
// after the fill) and the memory device context that holds the bitmap, for text.
struct PaintTarget {
  uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  HDC dc = nullptr;
  int dpi = 96;
};

class ShellEvents {
 public:
  virtual ~ShellEvents() = default;
  // Draws the whole frame; returns the composed content height.
  virtual int paint(const PaintTarget& t) = 0;
  // After the paint: where the edit boxes go (the caller calls placeField).
  virtual void placeFields() = 0;
  virtual bool overHit(int x, int y) = 0;
  virtual void click(int x, int y) = 0;
  virtual void wheel(int delta) = 0;
  // msgRefresh and WM_SIZE, before the repaint the shell then asks for.
  virtual void refresh() = 0;
  virtual void activated() = 0;
  virtual void trayEvent(UINT mouseMessage) = 0;
  // "TaskbarCreated": the shell restarted; the icon must be added again.
  virtual void taskbarCreated() = 0;
  // WM_CLOSE: true lets the window be destroyed.
  virtual bool closeRequest() = 0;
  virtual void destroyed() = 0;
};

// fitWindow's arithmetic, apart from the calls that feed it.
struct FitInput {
  int contentHeight = 0;
  int dpi = 96;
  RECT desktop{};            // the usable desktop area
  SIZE outer{};              // the frame around a client of dpi*480/96 × contentHeight
  RECT current{};            // the window's rectangle now
  bool firstPlacement = false;
};
struct FitResult {
  bool move = false;
  int x = 0, y = 0, w = 0, h = 0;
};
FitResult computeFit(const FitInput& in);

struct MenuItem {
  UINT id = 0;  // 0 with an empty text: a separator
  std::wstring text;
  bool checked = false;
  bool grayed = false;
};

class Shell {
 public:
  struct Options {
    std::wstring title = L"Кварнел";
    std::wstring reportCue;   // the example in the report box
    std::wstring codeCue = L"Код";
    bool startHidden = false;  // "--login" with a tray icon
  };

  explicit Shell(ShellEvents& events) : ev_(events) {}
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Steps 1-8 of the start: awareness, class, window, fonts, boxes. False when the window could
  // not be made (the app goes on; later calls act on a null window).
  bool create(const Options& o);
  // Shows the window (unless asked to start hidden) and paints it once.
  void showFirst(bool hidden);
  // The message loop; returns when it ends (WM_QUIT or an error).
  int run();

  HWND window() const { return hwnd_.load(); }
  int dpi() const;
  void fitWindow(int contentHeight);
  void placeField(int id, int x, int y, int w, int h, bool show);
  void focusField(int id);
  std::string fieldText(int id);
  void setFieldText(int id, const std::string& text);
  void invalidate();
  void show();  // SW_RESTORE, to the foreground, repaint
  void hide();
  void destroy();
  // Any thread: posts msgRefresh / msgClose while the window exists.
  void postRefresh();
  void postClose();
  bool cursorIn(POINT& p);
  int messageBox(const std::wstring& text, UINT type);
  // A popup menu at a screen point; the chosen id, 0 when dismissed or on failure.
  UINT popupMenu(const std::vector<MenuItem>& items, POINT screen, UINT flags);
  POINT toScreen(POINT client);

  LRESULT handle(HWND h, UINT m, WPARAM w, LPARAM l);
  void setTaskbarMessage(UINT m) { taskbarMsg_ = m; }

 private:
  void paint();
  void makeFieldFonts(int dpi);
  // The off-screen frame, kept between paints while the client size stays the same: a fresh DIB
  // section per paint costs its creation and the first touch of every page.
  bool ensureBack(HDC wdc, int w, int h);
  void dropBack();

  ShellEvents& ev_;
  std::atomic<HWND> hwnd_{nullptr};
  HINSTANCE module_ = nullptr;
  HCURSOR hand_ = nullptr;
  HBRUSH white_ = nullptr, field_ = nullptr;
  HFONT fieldFont_ = nullptr, codeFont_ = nullptr;
  HWND report_ = nullptr, code_ = nullptr;
  UINT taskbarMsg_ = 0;
  bool placed_ = false;  // the first placement of fitWindow happened
  HBITMAP backBmp_ = nullptr;
  HDC backDc_ = nullptr;
  HGDIOBJ backOld_ = nullptr;
  void* backBits_ = nullptr;
  int backW_ = 0, backH_ = 0;
};

// Clipboard and links: usable from any thread.
bool writeClipboard(HWND owner, const std::string& text);
void openLink(const std::string& url);
// The payment page in an app-style Edge window; false when no Edge could be started.
bool openEdgeApp(const std::string& url);
// The command line openEdgeApp starts EXE with: the URL inside one argument "--app=URL".
std::wstring edgeCommandLine(const std::wstring& exe, const std::string& url);

}  // namespace os::win
