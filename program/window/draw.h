#pragma once
// Pixel primitives of the window's software paint: a blended pixel, an anti-aliased disc and a
// filled rounded rectangle, the background and its dotted pattern. Each shape visits only its
// bounding box clipped to the canvas and computes one coverage value per pixel in float.
#include <cstdint>

#include "os/text_engine.h"

namespace program {

using os::Canvas;
using os::Rgb;

// The palette.
inline constexpr Rgb colBackground{0xF8, 0xF9, 0xFA};
inline constexpr Rgb colInk{0x1D, 0x1D, 0x1F};
inline constexpr Rgb colSecondary{0x6E, 0x6E, 0x73};
inline constexpr Rgb colMuted{0xAE, 0xAE, 0xB2};
inline constexpr Rgb colLine{0xE6, 0xE6, 0xE8};
inline constexpr Rgb colField{0xF2, 0xF2, 0xF7};
inline constexpr Rgb colBlue{0x00, 0x7A, 0xFF};
inline constexpr Rgb colGreen{0x34, 0xC7, 0x59};
inline constexpr Rgb colYellow{0xFF, 0xCC, 0x00};
inline constexpr Rgb colIdle{0xE5, 0xE5, 0xEA};
inline constexpr Rgb colRed{0xFF, 0x3B, 0x30};
inline constexpr Rgb colWhite{0xFF, 0xFF, 0xFF};

// A size given at 96 DPI, on screen at dpi (never below 96).
inline int scaled(int dpi, int n) { return (dpi < 96 ? 96 : dpi) * n / 96; }

inline uint32_t pixelOf(Rgb c) { return 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
inline Rgb rgbOf(uint32_t p) { return Rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)}; }

// Blends the colour into pixel (x, y) with coverage c (clamped to 1); nothing for c <= 0 or a
// pixel outside the canvas. The fourth byte stays as it is.
void plot(const Canvas& cv, int x, int y, Rgb col, float c);
// A disc centred on the integer point (cx, cy) with radius r, one-pixel soft edge, opacity a.
void circle(const Canvas& cv, int cx, int cy, Rgb col, float r, float a);
// The power symbol (a ring open at the top with a bar through the gap) centred at (cx, cy), its
// ring of radius r and stroke width w; for systems without the icon face.
void powerSymbol(const Canvas& cv, int cx, int cy, float r, float w, Rgb col);
// Coverage (0..1) of pixel (px, py) by the rounded rectangle (x, y, w, h, radius).
float roundCover(int px, int py, int x, int y, int w, int h, float radius);
// A filled rounded rectangle; radius 0 is a sharp rectangle, >= half the short side a pill.
void round(const Canvas& cv, int x, int y, int w, int h, float radius, Rgb col);
// Every pixel the background colour with the fourth byte 255.
void fillBackground(const Canvas& cv);
// The faint dotted pattern over the background; the same for a given size and DPI.
void drawField(const Canvas& cv, int dpi);

}  // namespace program
