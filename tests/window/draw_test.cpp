// The window's pixel primitives, pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "program/window/draw.h"
#include "tests/window/canvas.h"

using namespace program;
using windowtest::GuardedCanvas;

namespace {

constexpr Rgb white{255, 255, 255};
constexpr Rgb red{255, 0, 0};

// Drops the fourth byte, so comparisons through this helper say nothing about it; tests that care
// read the raw pixel with g.at.
Rgb at(GuardedCanvas& g, int x, int y) { return rgbOf(g.at(x, y)); }

}  // namespace

TEST(Plot, CoverageIsClampedAndBlendsByTruncation) {
  // The unusual fourth byte 0x80 would show any plot that writes 0x00 or 0xFF there.
  GuardedCanvas g(4, 1, 0x80000000u);  // black, fourth byte 0x80
  plot(g.cv, 0, 0, white, 1.7f);
  plot(g.cv, 1, 0, white, 0.0f);
  plot(g.cv, 2, 0, white, -1.0f);
  // Over black each channel is colour × 0.25 cut to an integer: 200 gives 50, 100 gives 25, and 10
  // gives 2.5, which becomes 2 and not 3.
  plot(g.cv, 3, 0, Rgb{200, 100, 10}, 0.25f);
  EXPECT_EQ(g.at(0, 0), 0x80FFFFFFu);  // replaced; fourth byte kept
  EXPECT_EQ(g.at(1, 0), 0x80000000u);
  EXPECT_EQ(g.at(2, 0), 0x80000000u);
  EXPECT_EQ(at(g, 3, 0), (Rgb{50, 25, 2}));
  // One pixel past the left, right and bottom edges: each call must return without touching the
  // guard words around the canvas.
  plot(g.cv, -1, 0, white, 1);
  plot(g.cv, 4, 0, white, 1);
  plot(g.cv, 0, 1, white, 1);
  EXPECT_TRUE(g.guardsIntact());
}

TEST(Circle, AtTheOriginOnlyItsLowerRightQuarterIsPainted) {
  GuardedCanvas g(30, 30);
  circle(g.cv, 0, 0, white, 10.0f, 1.0f);
  EXPECT_TRUE(g.guardsIntact());
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      double dx = x + 0.5, dy = y + 0.5;
      // The bytes are compared exactly, so the rounding order matters: the distance is worked out
      // in double, narrowed to float, and the rest stays in float.
      float d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
      // The edge ramp is one pixel wide and centred on the radius: full at distance 9.5, half at
      // 10, nothing from 10.5 on.
      float c = std::min(1.0f, 0.5f - (d - 10.0f));
      uint8_t want = c > 0 ? static_cast<uint8_t>(static_cast<int>(255.0f * c)) : 0;
      ASSERT_EQ(at(g, x, y).r, want) << x << "," << y;
    }
  }
  EXPECT_EQ(at(g, 0, 0), white);
  EXPECT_EQ(at(g, 7, 7).r, 0);             // d 10.6: outside
  // Its coverage is 0.5 − (9.92 − 10), about 0.57, so red lands near 146, well inside both bounds.
  EXPECT_GT(at(g, 6, 7).r, 0);             // d 9.92: the soft edge
  EXPECT_LT(at(g, 6, 7).r, 255);
}

TEST(Circle, AlphaBelowOneSoftensTheEdge) {
  // The opacity scales the edge ramp: the inside stays solid, the edge fades over 1/a pixels.
  GuardedCanvas hard(40, 40), soft(40, 40);
  circle(hard.cv, 20, 20, white, 12.0f, 1.0f);
  circle(soft.cv, 20, 20, white, 12.0f, 0.22f);
  // The centre pixel lies 0.71 from the centre, so its ramp value is 0.22 × 11.79 = 2.6, which
  // clamps to full coverage.
  EXPECT_EQ(at(soft, 20, 20), white);
  int hardRamp = 0, softRamp = 0;
  for (int x = 20; x < 40; ++x) {
    hardRamp += at(hard, x, 20).r > 0 && at(hard, x, 20).r < 255;
    softRamp += at(soft, x, 20).r > 0 && at(soft, x, 20).r < 255;
  }
  EXPECT_LE(hardRamp, 1);
  // At 0.22 the ramp takes 1 / 0.22 = 4.5 pixels to fill, so the pixels about 8.5, 9.5, 10.5 and
  // 11.5 from the centre are partly covered, while the hard circle has just the last of them.
  EXPECT_GE(softRamp, 4);
  // Pixel (31, 20): d = 11.51, coverage 0.22 × 0.99.
  float d = static_cast<float>(std::sqrt(11.5 * 11.5 + 0.5 * 0.5));
  EXPECT_EQ(at(soft, 31, 20).r, static_cast<uint8_t>(static_cast<int>(255.0f * (0.22f * (0.5f - (d - 12.0f))))));
}

TEST(Round, MatchesItsCoverageFunctionPixelByPixel) {
  // A fixed seed draws the same boxes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round_ = 0; round_ < 1500; ++round_) {
    // Corners run from -20 to 39 and sizes from 1 to 50 on a 48 by 40 canvas, so boxes hang over
    // every edge or miss the canvas.
    int x = int(rng() % 60) - 20, y = int(rng() % 60) - 20, w = int(rng() % 50) + 1, h = int(rng() % 50) + 1;
    // Radii go from 0 to 14.9375 in sixteenths, which float holds exactly, and are often more than
    // half of a small box.
    float r = static_cast<float>(rng() % 240) / 16.0f;
    GuardedCanvas fast(48, 40, 0xFF203040u), slow(48, 40, 0xFF203040u);
    program::round(fast.cv, x, y, w, h, r, Rgb{10, 200, 90});
    for (int py = 0; py < 40; ++py)
      for (int px = 0; px < 48; ++px) plot(slow.cv, px, py, Rgb{10, 200, 90}, roundCover(px, py, x, y, w, h, r));
    ASSERT_TRUE(fast.guardsIntact());
    for (int py = 0; py < 40; ++py)
      for (int px = 0; px < 48; ++px)
        ASSERT_EQ(fast.at(px, py), slow.at(px, py)) << "box " << x << "," << y << " " << w << "x" << h << " r" << r
                                                    << " at " << px << "," << py;
  }
}

TEST(Round, RadiusBeyondHalfTheHeightIsAPill) {
  GuardedCanvas a(60, 20), b(60, 20);
  // Both calls must give the same pixels because a radius is capped at half the height: 50 counts
  // as 10 / 2 = 5.
  program::round(a.cv, 5, 5, 40, 10, 50.0f, white);
  program::round(b.cv, 5, 5, 40, 10, 5.0f, white);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y));
  EXPECT_EQ(at(a, 25, 9), white);      // the middle is solid
  // This pixel's centre is 6.36 away from the corner circle's centre at (10, 10), beyond the
  // radius of 5.
  EXPECT_LT(at(a, 5, 5).r, 128);       // the ends are round: the box corner is mostly uncovered
  EXPECT_EQ(at(a, 5, 9).r, at(a, 44, 9).r);  // both ends alike
}

TEST(Round, RadiusZeroHeightOneIsACrispLine) {
  GuardedCanvas g(20, 10);
  program::round(g.cv, 3, 5, 10, 1, 0.0f, red);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      // The box is half-open: x 3 with width 10 paints columns 3 to 12, with no soft edge on
      // either side.
      bool on = y == 5 && x >= 3 && x < 13;
      ASSERT_EQ(at(g, x, y), on ? red : Rgb{}) << x << "," << y;
    }
}

TEST(Round, OffCanvasPartsAreClipped) {
  GuardedCanvas g(10, 10);
  // This box ends at column and row 14, so it covers the canvas from outside; the next starts
  // inside and runs past the far edges, and the last has no width.
  program::round(g.cv, -30, -30, 45, 45, 8.0f, white);
  program::round(g.cv, 5, 5, 100, 100, 0.0f, red);
  program::round(g.cv, 0, 0, 0, 5, 0.0f, red);
  EXPECT_TRUE(g.guardsIntact());
  EXPECT_EQ(at(g, 9, 9), red);
}

TEST(DrawField, CellZeroHasItsDotAtTheOriginWithTheLightestInk) {
  GuardedCanvas g(64, 64);
  fillBackground(g.cv);
  drawField(g.cv, 96);
  EXPECT_TRUE(g.guardsIntact());
  // 4.5 % of colInk over colBackground, truncated per channel; solid inside the 8-pixel dot.
  EXPECT_EQ(at(g, 4, 4), (Rgb{238, 239, 240}));
  EXPECT_EQ(g.at(4, 4) >> 24, 0xFFu);
  // Column 12 lies past the dot, so the background there must be unchanged.
  EXPECT_EQ(at(g, 12, 4), colBackground);
}

TEST(Circle, MatchesTheDistanceFormulaForAnyRadiusAndAlpha) {
  std::mt19937 rng(11);
  for (int round_ = 0; round_ < 120; ++round_) {
    int cx = int(rng() % 50) - 5, cy = int(rng() % 50) - 5;
    // Opacity runs from 0.01 to 1.00. At 0.01 even the centre of a circle of radius 24 stays
    // faint, about 0.24, because opacity scales the ramp before the clamp.
    float r = static_cast<float>(rng() % 400) / 16.0f, a = static_cast<float>(rng() % 100 + 1) / 100.0f;
    GuardedCanvas g(40, 40, 0xFF102030u), want(40, 40, 0xFF102030u);
    circle(g.cv, cx, cy, Rgb{250, 120, 5}, r, a);
    // Coverage ends at r + 0.5, so a square reaching the whole part of r plus 2 holds every pixel
    // the circle can touch.
    int ir = static_cast<int>(r) + 2;
    for (int y = cy - ir; y <= cy + ir; ++y)
      for (int x = cx - ir; x <= cx + ir; ++x) {
        double dx = (x + 0.5) - cx, dy = (y + 0.5) - cy;
        float d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
        // plot clamps the coverage and skips pixels off the canvas, so the reference loop needs no
        // clipping of its own.
        plot(want.cv, x, y, Rgb{250, 120, 5}, a * (0.5f - (d - r)));
      }
    ASSERT_TRUE(g.guardsIntact());
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(g.at(x, y), want.at(x, y)) << "centre " << cx << "," << cy << " r" << r << " a" << a << " at " << x
                                             << "," << y;
  }
}
