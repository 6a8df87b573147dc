#pragma once
// One frame of the window, composed from a copy of its state: the header, then the update card,
// the subscription screen or the main screen. Every clickable element leaves a hit; the edit
// controls get their boxes; the content height and the scroll clamp come out of it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/text_engine.h"
#include "program/window/host.h"
#include "program/window/words.h"

namespace program {

struct EventSnap {
  std::string Title;
  int64_t Days = 0;
  int64_t Bytes = 0;
  double At = 0;
  bool operator==(const EventSnap&) const = default;
};

struct CardSnap {
  std::string ID;
  std::string Text;
  std::string Note;
  bool Confirmed = false;
  bool Pending = false;
  double At = 0;
  bool operator==(const CardSnap&) const = default;
};

// A list that the state and every frame's copy of it share: it is only ever replaced whole, so a
// paint takes it without copying up to 20,000 events.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::vector<T> v) : p_(std::make_shared<const std::vector<T>>(std::move(v))) {}
  SharedList& operator=(std::vector<T> v) {
    p_ = std::make_shared<const std::vector<T>>(std::move(v));
    return *this;
  }
  const std::vector<T>& items() const { return p_ ? *p_ : none(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const T& operator[](size_t i) const { return items()[i]; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<T>> p_;
};

// The copy of the window's state that one frame is drawn from.
struct ScreenSnap {
  std::string state, detail, share, shareLabel, phaseNote, reportError, phase, offer, code, redeemNote, updateError;
  bool downloading = false, formOpen = false, reportsFull = false, canRedeem = false, plansOpen = false, pay = false;
  std::string cardText;
  double until = 0;
  int plan = 12;
  SharedList<CardSnap> cards;
  SharedList<EventSnap> events;
};

struct Hit {
  std::string kind;
  std::string id;
  RectI box;
};

struct Frame {
  std::vector<Hit> hits;  // in drawing order
  std::map<Field, RectI> fieldRects;
  int contentHeight = 0;
};

// The paint fonts, made once per DPI.
struct Fonts {
  int dpi = 0;
  os::Font title = 0, heading = 0, small = 0, body = 0, button = 0, strong = 0, code = 0, icon = 0;
};
void ensureFonts(os::TextEngine& te, Fonts& f, int dpi);
void dropFonts(os::TextEngine& te, Fonts& f);

struct ComposeInput {
  os::TextEngine* text = nullptr;
  const Fonts* fonts = nullptr;
  int dpi = 96;
  int width = 0;   // client width W
  int height = 0;  // client height Hc
  const WindowClock* clock = nullptr;
  std::string refusal;  // the account layer's refusal text, "" when none
};

// Draws the frame into the canvas (shapes and text) and returns its hits, field boxes and content
// height; lowers scrollY to the end of the content where the screen scrolls.
Frame compose(const os::Canvas& cv, const ComposeInput& in, const ScreenSnap& snap, int& scrollY);

// The hit that a click at (x, y) lands on: the last drawn whose box holds the point.
const Hit* hitAt(const std::vector<Hit>& hits, int x, int y);

// The verdict line of a report ("" while pending), its heading and its text with the date.
std::string verdictOf(const CardSnap& c);
std::string reportText(const WindowClock& clock, const CardSnap& c);

// The plans of the subscription screen.
struct PlanInfo {
  int months;
  const char* label;
  const char* price;
  const char* note;
};
extern const PlanInfo plans[4];
// The price shown next to a payment event ("" when the event matches no plan).
std::string eventPrice(const EventSnap& e);

}  // namespace program
