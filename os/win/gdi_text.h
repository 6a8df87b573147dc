#pragma once
// The text engine on GDI: fonts from CreateFontW, text drawn with DrawTextW into the memory DC
// that holds the paint's DIB section (Canvas::native), measured in a DC of its own. Measurements
// are kept until a font is deleted: every paint asks for the same ones, and each costs a layout
// of the text in GDI. One thread (the UI thread) uses an engine.
#include <windows.h>

#include <string>
#include <unordered_map>

#include "os/text_engine.h"

namespace os::win {

class GdiText final : public os::TextEngine {
 public:
  GdiText();
  ~GdiText() override;
  GdiText(const GdiText&) = delete;
  GdiText& operator=(const GdiText&) = delete;

  Font makeFont(std::string_view face, int pixelHeight, int weight) override;
  void deleteFont(Font f) override;
  void drawText(const Canvas& c, std::string_view text, Font f, Rgb colour, RectI box, unsigned layoutBits) override;
  int measure(std::string_view text, Font f, int width) override;
  int textWidth(std::string_view text, Font f) override;
  bool hasGlyphs(std::string_view text, Font f) override;

 private:
  int calc(std::string_view text, Font f, RECT r, UINT format);
  HDC measureDc_ = nullptr;
  // Key: font, width and format bits, then the text; value: the measured height or width.
  std::unordered_map<std::string, int> measured_;
  std::string key_;
};

}  // namespace os::win
