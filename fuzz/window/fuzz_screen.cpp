// A screen document as the account layer hands it to the window: taken or refused, it must paint
// every screen within the canvas (guard pixels around it stay untouched).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/window/draw.h"
#include "program/window/window.h"
#include "tests/support/fixed_text.h"

namespace {

constexpr int guard = 2;
constexpr uint32_t marker = 0x5A5A5A5Au;

void paintChecked(program::WindowLogic& w, int width, int height, int dpi) {
  int stride = width + 2 * guard;
  std::vector<uint32_t> buf(static_cast<size_t>(stride) * (height + 2 * guard), marker);
  os::Canvas c{buf.data() + guard * stride + guard, width, height, stride};
  w.paint(c, dpi);
  for (int y = -guard; y < height + guard; ++y)
    for (int x = -guard; x < width + guard; ++x) {
      bool inside = x >= 0 && y >= 0 && x < width && y < height;
      if (!inside && buf[static_cast<size_t>(y + guard) * stride + (x + guard)] != marker) std::abort();
    }
  if (w.scrollY() < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FixedText text;  // outlives the window, which deletes its fonts
  program::WindowOptions o;
  o.text = &text;
  o.clock.now = [] { return 1804845600.0; };
  program::WindowLogic w(o);
  std::string doc(reinterpret_cast<const char*>(data), size);
  (void)w.showScreen(doc);  // a refused document leaves the start screen, which paints as well
  for (int screen = 0; screen < 3; ++screen) {
    w.withState([screen](program::WindowState& s) {
      s.plansOpen = screen == 1;
      s.formOpen = screen == 2;
      s.phase = screen == 2 ? "on" : "off";
    });
    paintChecked(w, 240, 360, 96);
    w.wheel(-1200);
    paintChecked(w, 160, 120, 144);
  }
  return 0;
}
