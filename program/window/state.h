#pragma once
// What the link needs of the window: its tunnel phase, read and changed under the state lock,
// and the tray's balloon. The window logic (program/window/window.h) implements it; tests fake it.
#include <string>

namespace program {

struct PhaseView {
  std::string phase;        // "on", "off", "wait" or "" (not shown yet)
  std::string note;         // the phase note under the connect button
  bool connecting = false;  // a connect or disconnect action runs
};

class LinkWindow {
 public:
  virtual ~LinkWindow() = default;
  // phase, phaseNote and connecting, read together under the state lock.
  virtual PhaseView phase() = 0;
  // Stores phase and note under the state lock and asks the window to repaint.
  virtual void setPhase(const std::string& phase, const std::string& note) = 0;
  // A balloon from the tray icon (only while the icon is shown).
  virtual void trayNote(const std::string& title, const std::string& text) = 0;
};

}  // namespace program
