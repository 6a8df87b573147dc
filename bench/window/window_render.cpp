// window_render DIR: writes the main screens at 96 and 144 DPI as PPM files into DIR.
#include <cstdio>
#include <string>
#include <vector>

#include "os/file.h"
#include "program/window/draw.h"
#include "program/window/window.h"
#include "tests/support/fixed_text.h"

namespace {

constexpr double now = 1804845600;

bool writePPM(const std::string& path, const os::Canvas& c) {
  std::string out = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
  out.reserve(out.size() + static_cast<size_t>(c.width) * c.height * 3);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      uint32_t p = c.row(y)[x];
      out += static_cast<char>(p >> 16);
      out += static_cast<char>(p >> 8);
      out += static_cast<char>(p);
    }
  return !os::writeFileWhole(path, out);
}

struct Scene {
  const char* name;
  void (*set)(program::WindowState&);
};

void base(program::WindowState& s) {
  s = program::WindowState{};
  s.state = "ready";
  s.detail = "Готово";
  s.phase = "off";
  s.share = "https://kvarnel.example/r/ABCD";
  s.code = "ABCD12";
  s.offer = "Поделитесь и получите 7 дней за каждого друга";
  s.canRedeem = true;
  s.until = now + 20 * 86400;
  s.cards = {program::CardSnap{"1", "chat.example", "", false, true, now}};
  s.events = {program::EventSnap{"Оплата", 30, 0, now - 86400}, program::EventSnap{"Продление", 90, 5000000000, now}};
}

const Scene scenes[] = {
    {"main-off", [](program::WindowState& s) { base(s); }},
    {"main-wait", [](program::WindowState& s) { base(s); s.phase = "wait"; }},
    {"main-on", [](program::WindowState& s) { base(s); s.phase = "on"; }},
    {"report-form", [](program::WindowState& s) { base(s); s.formOpen = true; s.reportError = "Не отправилось"; }},
    {"update", [](program::WindowState& s) { base(s); s.state = "update"; }},
    {"plans", [](program::WindowState& s) { base(s); s.plansOpen = true; s.plan = 3; }},
    {"plans-card", [](program::WindowState& s) { base(s); s.plansOpen = true; s.pay = true; s.cardText = "Visa  * * *  4242"; }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_render DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  if (auto e = os::makeDirs(dir)) {
    std::fprintf(stderr, "window_render: %s: %s\n", dir.c_str(), e.message().c_str());
    return 1;
  }
  testing_support::FixedText text;
  program::WindowOptions o;
  o.text = &text;
  o.clock.now = [] { return now; };
  program::WindowLogic w(o);
  for (int dpi : {96, 144}) {
    for (const auto& sc : scenes) {
      w.withState([&](program::WindowState& s) { sc.set(s); });
      int width = program::scaled(dpi, 480);
      std::vector<uint32_t> px(static_cast<size_t>(width) * program::scaled(dpi, 1400));
      os::Canvas probe{px.data(), width, program::scaled(dpi, 1400), width};
      int h = w.paint(probe, dpi);  // the content height, then the frame at that height
      os::Canvas c{px.data(), width, std::max(h, 200), width};
      w.paint(c, dpi);
      std::string path = os::joinPath(dir, std::string(sc.name) + "-" + std::to_string(dpi) + ".ppm");
      if (!writePPM(path, c)) {
        std::fprintf(stderr, "window_render: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
