#pragma once
// The window's paint target and its text: a 32-bit top-down pixel buffer that the shapes are drawn
// into by the program, and the platform's text renderer that draws and measures text in it.
// Windows: GDI on the DIB section of the paint (os/win); tests: a deterministic stand-in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// Rows top to bottom; one pixel is a 32-bit word whose bytes in memory are blue, green, red and a
// fourth byte that the background fill sets to 255 and the shape primitives leave alone.
struct Canvas {
  uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // pixels from one row to the next (>= width)
  // The platform's drawing context bound to these pixels (the memory DC of the paint on Windows);
  // null for a plain buffer. Only the text engine reads it.
  void* native = nullptr;

  uint32_t* row(int y) const { return pixels + static_cast<std::ptrdiff_t>(y) * stride; }
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A box in client pixels: left, top, width, height.
struct RectI {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool operator==(const RectI&) const = default;
};

// The layout bits of a text box; the values are the system's DrawText format bits, so the GDI
// engine passes them on as they are (with "no prefix" always added, so "&" is drawn as it is).
namespace layout {
inline constexpr unsigned center = 0x1;
inline constexpr unsigned right = 0x2;
inline constexpr unsigned vcenter = 0x4;
inline constexpr unsigned wordBreak = 0x10;
inline constexpr unsigned singleLine = 0x20;
}  // namespace layout

// A font of the engine; 0 is "no font" (every text call then does nothing and answers 0).
using Font = std::uintptr_t;

// UTF-8 text everywhere; the engine converts at its own edge.
class TextEngine {
 public:
  virtual ~TextEngine() = default;
  // A font by face name, character height in pixels and weight (400 regular, 700 bold); 0 when
  // the platform has none.
  virtual Font makeFont(std::string_view face, int pixelHeight, int weight) = 0;
  virtual void deleteFont(Font f) = 0;
  // Draws the text into the box (x, y, w, h) of the canvas in the colour with the layout bits,
  // clipped to the box's lines as the platform's text renderer clips. Nothing for empty text, a
  // null font or an empty box.
  virtual void drawText(const Canvas& c, std::string_view text, Font f, Rgb colour, RectI box, unsigned layoutBits) = 0;
  // The height of the text wrapped at the width (word breaks only); 0 for empty text or a null
  // font, at least 1 otherwise.
  virtual int measure(std::string_view text, Font f, int width) = 0;
  // The width of the text on one line; 0 for empty text or a null font, at least 1 otherwise.
  virtual int textWidth(std::string_view text, Font f) = 0;
  // Whether the font (or the face the platform put in its place) has a glyph for every character
  // of the text, so a missing icon face can be drawn otherwise instead of as boxes.
  virtual bool hasGlyphs(std::string_view text, Font f) {
    (void)text;
    return f != 0;
  }
};

}  // namespace os
