#pragma once
// A deterministic text engine for the window's tests and benchmark: every code point advances by
// half the font's pixel height (at least 1), every line is the font's pixel height tall, text
// wraps at spaces only (a word wider than the box overflows its line, as the system's renderer
// does) and at line feeds. Glyphs are painted as small solid bars so that frames show where text
// went; every draw can be recorded for tests.
#include <mutex>
#include <string>
#include <vector>

#include "os/text_engine.h"

namespace testing_support {

class FixedText final : public os::TextEngine {
 public:
  struct Drawn {
    std::string text;
    os::Font font;
    int px;
    os::Rgb colour;
    os::RectI box;
    unsigned layout;
  };

  os::Font makeFont(std::string_view face, int pixelHeight, int weight) override;
  void deleteFont(os::Font f) override;
  void drawText(const os::Canvas& c, std::string_view text, os::Font f, os::Rgb colour, os::RectI box,
                unsigned layoutBits) override;
  int measure(std::string_view text, os::Font f, int width) override;
  int textWidth(std::string_view text, os::Font f) override;
  // False when the text holds a character of `lacking` (a face without those glyphs).
  bool hasGlyphs(std::string_view text, os::Font f) override;

  int advance(os::Font f) const;
  int lineHeight(os::Font f) const;
  // The lines the text wraps into at the width.
  std::vector<std::string> wrap(std::string_view text, os::Font f, int width) const;

  bool record = false;
  std::string lacking;
  std::vector<Drawn> drawn;
  int liveFonts = 0;
  // The first recorded draw of exactly this text (nullptr when none).
  const Drawn* find(std::string_view text) const;

 private:
  struct FontRec {
    std::string face;
    int px = 0;
    int weight = 0;
    bool live = false;
  };
  const FontRec* rec(os::Font f) const;
  std::vector<FontRec> fonts_;
};

// Code points of UTF-8 text (bytes that do not continue a sequence).
size_t codePoints(std::string_view text);

}  // namespace testing_support
