#include "hosts/win/window/app_window.h"

#include "client/log.h"
#include "client/settings.h"
#include "os/win/gdi_text.h"
#include "os/win/shell.h"
#include "os/win/tray.h"
#include "os/win/utf.h"
#include "program/entry.h"
#include "program/link/app.h"

namespace kvexe {
namespace {

using os::win::widen;

constexpr const wchar_t* closeQuestion =
    L"Туннель выключится, и ChatGPT, Claude и другие сервисы из списка пойдут напрямую с вашего адреса.\n\n"
    L"Закройте их перед выходом. Закрыть Кварнел?";

int fieldId(program::Field f) { return f == program::Field::report ? os::win::reportFieldId : os::win::codeFieldId; }

// Joins the logic to the shell both ways: the shell's messages reach the logic, the logic's
// requests reach the window, the clipboard, the browser and the tray.
class Glue final : public program::WindowHost, public os::win::ShellEvents {
 public:
  Glue(const WindowStart& s, os::win::Tray& tray) : start_(s), tray_(tray) {}
  void bind(program::WindowLogic* logic, os::win::Shell* shell) { logic_ = logic, shell_ = shell; }

  // --- the tray and the window's visibility (UI thread) ---
  void addTray() {
    shell_->setTaskbarMessage(tray_.taskbarMessage());
    if (tray_.add(shell_->window(), widen(logic_->trayText())))
      tray_.promote(L"\\Кварнел\\Кварнел.exe", [] { client::logf("tray.promoted"); });
  }
  void showMain() { shell_->show(); }
  void hideMain() {
    shell_->hide();
    if (tray_.shown() && !hintShown_) {
      hintShown_ = true;
      tray_.note(L"Кварнел работает", L"Значок здесь, возле часов. Выйти из программы — в его меню.");
    }
  }
  bool confirmClose() {
    return shell_->messageBox(closeQuestion, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDOK;
  }
  void quitApp() {
    if (confirmClose()) shell_->destroy();
  }
  void trayMenu() {
    std::vector<os::win::MenuItem> items;
    for (auto& it : logic_->trayMenu()) items.push_back(convert(it));
    POINT p{};
    GetCursorPos(&p);
    HWND h = shell_->window();
    SetForegroundWindow(h);
    UINT id = shell_->popupMenu(items, p, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN);
    PostMessageW(h, WM_NULL, 0, 0);
    if (id == 10) showMain();
    else if (id == 13) quitApp();
    else if (id != 0) logic_->trayCommand(static_cast<int>(id));
  }

  // --- ShellEvents ---
  int paint(const os::win::PaintTarget& t) override {
    os::Canvas c;
    c.pixels = reinterpret_cast<uint32_t*>(t.pixels);
    c.width = t.width, c.height = t.height, c.stride = t.width;
    c.native = t.dc;
    return logic_->paint(c, t.dpi);
  }
  void placeFields() override { logic_->placeFields(); }
  bool overHit(int x, int y) override { return logic_->overHit(x, y); }
  void click(int x, int y) override { logic_->click(x, y); }
  void wheel(int delta) override { logic_->wheel(delta); }
  void refresh() override {
    logic_->onRefresh();
    tray_.setTip(widen(logic_->trayText()));
  }
  void activated() override { logic_->activated(); }
  void trayEvent(UINT m) override {
    if (m == WM_LBUTTONUP || m == WM_LBUTTONDBLCLK) showMain();
    else if (m == WM_RBUTTONUP) trayMenu();
  }
  void taskbarCreated() override {
    tray_.markAbsent();
    addTray();
  }
  bool closeRequest() override {
    if (tray_.shown()) {
      hideMain();
      return false;
    }
    return confirmClose();
  }
  // The exit is bounded: the window's late answers go nowhere, a connect in flight is cut off
  // rather than waited for behind the link's lock, and "leave" has a short time-out.
  void destroyed() override {
    logic_->end();
    tray_.remove();
    if (start_.link) start_.link->closing();
    if (start_.stopWatch) start_.stopWatch();
    if (start_.link) start_.link->leaveApp();
  }

  // --- WindowHost ---
  void postRefresh() override { shell_->postRefresh(); }
  void invalidate() override { shell_->invalidate(); }
  std::string fieldText(program::Field f) override { return shell_->fieldText(fieldId(f)); }
  void setFieldText(program::Field f, const std::string& t) override { shell_->setFieldText(fieldId(f), t); }
  void placeField(program::Field f, const std::optional<program::RectI>& b) override {
    if (b) shell_->placeField(fieldId(f), b->x, b->y, b->w, b->h, true);
    else shell_->placeField(fieldId(f), 0, 0, 0, 0, false);
  }
  void focusField(program::Field f) override { shell_->focusField(fieldId(f)); }
  bool writeClipboard(const std::string& text) override { return os::win::writeClipboard(shell_->window(), text); }
  void openLink(const std::string& url) override { os::win::openLink(url); }
  bool openEdgeApp(const std::string& url) override { return os::win::openEdgeApp(url); }
  int popupMenu(const std::vector<program::MenuItem>& items, int x, int y) override {
    std::vector<os::win::MenuItem> m;
    for (auto& it : items) m.push_back(convert(it));
    return static_cast<int>(shell_->popupMenu(m, shell_->toScreen(POINT{x, y}), TPM_LEFTALIGN | TPM_TOPALIGN));
  }
  void trayNote(const std::string& title, const std::string& text) override { tray_.note(widen(title), widen(text)); }
  bool trayShown() override { return tray_.shown(); }

 private:
  static os::win::MenuItem convert(const program::MenuItem& it) {
    os::win::MenuItem m;
    if (!it.separator) {
      m.id = static_cast<UINT>(it.id);
      m.text = widen(it.text);
      m.checked = it.checked;
      m.grayed = it.grayed;
    }
    return m;
  }

  const WindowStart& start_;
  os::win::Tray& tray_;
  program::WindowLogic* logic_ = nullptr;
  os::win::Shell* shell_ = nullptr;
  bool hintShown_ = false;
};

}  // namespace

void runAppWindow(const WindowStart& s) {
  os::win::GdiText text;
  os::win::Tray tray;
  Glue glue(s, tray);
  os::win::Shell shell(glue);

  program::WindowOptions o;
  o.dataDir = program::dataDir;
  o.host = &glue;
  o.text = &text;
  o.link = s.link;
  o.tunnel = s.tunnel;
  o.account = s.account;
  o.loginStart = s.login;
  o.autoStartOn = s.autoStartOn;
  o.setAutoStart = s.setAutoStart;
  o.startUpdate = s.startUpdate;
  // The logic exists before the window: the first messages arrive during its creation.
  program::WindowLogic logic(std::move(o));
  glue.bind(&logic, &shell);

  os::win::Shell::Options so;
  so.reportCue = widen(client::settings().reportExample);
  if (!shell.create(so)) {
    // Without a window there is nothing to run: a message loop would keep an invisible process.
    client::logf("app.window err=%s", "create");
    logic.end();
    if (s.link) s.link->closing();
    if (s.stopWatch) s.stopWatch();
    if (s.link) s.link->leaveApp();
    return;
  }
  if (s.link) s.link->setWindow(&logic);
  if (s.ensureAutoStart) s.ensureAutoStart();
  glue.addTray();
  shell.showFirst(s.login && tray.shown());
  logic.start();
  if (s.onReady) s.onReady(WindowStart::Parts{logic, shell, tray});
  shell.run();
  if (s.link) s.link->setWindow(nullptr);
}

}  // namespace kvexe
