#pragma once
// What the portable window logic asks of the platform's window shell. The shell owns the real
// window, its two edit controls, the tray icon and the message loop; the logic owns what is shown
// and what a click does. Calls marked "UI thread" come only from the shell's own message handlers
// (paint, click, refresh); the others may come from background tasks.
#include <optional>
#include <string>
#include <vector>

#include "os/text_engine.h"

namespace program {

using os::RectI;

// The two edit controls: the report form's site name (control 102) and a friend's code (103).
enum class Field { report, code };

struct MenuItem {
  int id = 0;  // 0 with separator
  std::string text;
  bool checked = false;
  bool grayed = false;
  bool separator = false;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Any thread. Posts the window's refresh message if the window exists: the shell then calls
  // WindowLogic::onRefresh, updates the tray tooltip and repaints.
  virtual void postRefresh() = 0;
  // UI thread. Invalidates the whole client area (a repaint without the refresh message).
  virtual void invalidate() = 0;

  // UI thread. The text of an edit control ("" when it has none or does not exist).
  virtual std::string fieldText(Field f) = 0;
  virtual void setFieldText(Field f, const std::string& text) = 0;
  // UI thread. Moves the control to the box and shows it; hides it when there is no box.
  virtual void placeField(Field f, const std::optional<RectI>& box) = 0;
  virtual void focusField(Field f) = 0;

  // Any thread. Puts UTF-8 text on the clipboard as Unicode text, the main window its owner.
  virtual bool writeClipboard(const std::string& text) = 0;
  // Any thread. Opens a URL with the system's handler (result not checked).
  virtual void openLink(const std::string& url) = 0;
  // Any thread. Opens an https page in a small app-style browser window; false when no browser
  // for that could be started.
  virtual bool openEdgeApp(const std::string& url) = 0;

  // UI thread. Shows a popup menu owned by the main window with its top-left corner at the client
  // point (x, y) and returns the chosen id (0 when dismissed).
  virtual int popupMenu(const std::vector<MenuItem>& items, int x, int y) = 0;

  // Any thread. A balloon from the tray icon; nothing while the icon is not shown.
  virtual void trayNote(const std::string& title, const std::string& text) = 0;
  virtual bool trayShown() = 0;
};

}  // namespace program
