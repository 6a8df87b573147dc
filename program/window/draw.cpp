#include "program/window/draw.h"

#include <algorithm>
#include <cmath>

namespace program {

namespace {

inline void blend(uint32_t& px, Rgb col, float c) {
  if (c >= 1.0f) {  // old × 0 + colour × 1 is the colour exactly
    px = (px & 0xFF000000u) | (pixelOf(col) & 0x00FFFFFFu);
    return;
  }
  float k = 1.0f - c;
  auto ch = [&](unsigned shift, uint8_t v) {
    float old = static_cast<float>((px >> shift) & 0xFF);
    return static_cast<uint32_t>(static_cast<int>(old * k + static_cast<float>(v) * c)) << shift;
  };
  px = (px & 0xFF000000u) | ch(16, col.r) | ch(8, col.g) | ch(0, col.b);
}

}  // namespace

void plot(const Canvas& cv, int x, int y, Rgb col, float c) {
  if (!(c > 0.0f) || x < 0 || y < 0 || x >= cv.width || y >= cv.height) return;
  blend(cv.row(y)[x], col, std::min(c, 1.0f));
}

void circle(const Canvas& cv, int cx, int cy, Rgb col, float r, float a) {
  if (!(r > 0.0f) || !(a > 0.0f) || cv.width <= 0 || cv.height <= 0) return;
  int ir = static_cast<int>(r) + 2;
  int y0 = std::max(cy - ir, 0), y1 = std::min(cy + ir, cv.height - 1);
  int x0 = std::max(cx - ir, 0), x1 = std::min(cx + ir, cv.width - 1);
  // Pixels well inside the solid part or well outside the edge need no square root: the margin of
  // 0.01 pixel is far wider than the float rounding of the distance, so the result is the same.
  double outer = static_cast<double>(r) + 0.5 + 0.01;
  double inner = static_cast<double>(r) + 0.5 - 1.0 / static_cast<double>(a) - 0.01;
  double outer2 = outer * outer, inner2 = inner > 0 ? inner * inner : -1.0;
  uint32_t solid = pixelOf(col) & 0x00FFFFFFu;
  for (int y = y0; y <= y1; ++y) {
    uint32_t* row = cv.row(y);
    double dy = (y + 0.5) - cy;
    for (int x = x0; x <= x1; ++x) {
      double dx = (x + 0.5) - cx;
      double dd = dx * dx + dy * dy;
      if (dd > outer2) continue;
      if (dd < inner2) {
        row[x] = (row[x] & 0xFF000000u) | solid;
        continue;
      }
      float d = static_cast<float>(std::sqrt(dd));
      float c = a * (0.5f - (d - r));
      if (c > 0.0f) blend(row[x], col, std::min(c, 1.0f));
    }
  }
}

void powerSymbol(const Canvas& cv, int cx, int cy, float r, float w, Rgb col) {
  if (!(r > 0.0f) || !(w > 0.0f) || cv.width <= 0 || cv.height <= 0) return;
  float half = w / 2.0f;
  int ir = static_cast<int>(r + half) + 2;
  int y0 = std::max(cy - ir - static_cast<int>(r * 0.35f), 0), y1 = std::min(cy + ir, cv.height - 1);
  int x0 = std::max(cx - ir, 0), x1 = std::min(cx + ir, cv.width - 1);
  const float gap = 0.62f;  // half the ring's opening at the top, in radians
  const float sinGap = std::sin(gap), cosGap = std::cos(gap);
  float barTop = -(r + half) - r * 0.2f, barBottom = -r * 0.15f;
  for (int y = y0; y <= y1; ++y) {
    float dy = static_cast<float>(y) + 0.5f - static_cast<float>(cy);
    for (int x = x0; x <= x1; ++x) {
      float dx = static_cast<float>(x) + 0.5f - static_cast<float>(cx);
      float d = std::sqrt(dx * dx + dy * dy);
      float ring = 0.0f;
      // Inside the opening (around straight up) the ring is left out, its ends rounded.
      bool open = dy < 0 && std::fabs(dx) < -dy * (sinGap / cosGap);
      if (!open) {
        ring = std::clamp(half + 0.5f - std::fabs(d - r), 0.0f, 1.0f);
      } else {
        for (float sx : {-1.0f, 1.0f}) {  // the two round caps
          float ex = dx - sx * r * sinGap, ey = dy + r * cosGap;
          ring = std::max(ring, std::clamp(half + 0.5f - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f));
        }
      }
      float bar = 0.0f;
      if (dy >= barTop - half && dy <= barBottom + half) {
        float ey = dy < barTop ? barTop - dy : (dy > barBottom ? dy - barBottom : 0.0f);
        bar = std::clamp(half + 0.5f - std::sqrt(dx * dx + ey * ey), 0.0f, 1.0f);
      }
      float c = std::max(ring, bar);
      if (c > 0.0f) blend(cv.row(y)[x], col, c);
    }
  }
}

float roundCover(int px, int py, int x, int y, int w, int h, float radius) {
  float hw = static_cast<float>(w) / 2.0f, hh = static_cast<float>(h) / 2.0f;
  float rr = std::min({radius, hw, hh});
  float qx = std::fabs(static_cast<float>(px) + 0.5f - (static_cast<float>(x) + hw)) - (hw - rr);
  float qy = std::fabs(static_cast<float>(py) + 0.5f - (static_cast<float>(y) + hh)) - (hh - rr);
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  float outside = std::sqrt(ox * ox + oy * oy);
  float inside = std::min(std::max(qx, qy), 0.0f);
  float c = 0.5f - (outside + inside - rr);
  return std::clamp(c, 0.0f, 1.0f);
}

void round(const Canvas& cv, int x, int y, int w, int h, float radius, Rgb col) {
  if (w < 1 || h < 1 || cv.width <= 0 || cv.height <= 0) return;
  int y0 = std::max(y, 0), y1 = std::min(cv.height, y + h);
  int x0 = std::max(x, 0), x1 = std::min(cv.width, x + w);
  if (x0 >= x1 || y0 >= y1) return;
  // The same float arithmetic as roundCover, with the row's terms taken out of the column loop
  // and the square root skipped inside the straight parts (where it is the root of zero).
  float hw = static_cast<float>(w) / 2.0f, hh = static_cast<float>(h) / 2.0f;
  float rr = std::min({radius, hw, hh});
  float cx = static_cast<float>(x) + hw, cy = static_cast<float>(y) + hh;
  float sx = hw - rr, sy = hh - rr;
  uint32_t solid = pixelOf(col) & 0x00FFFFFFu;
  // Inside the straight parts the coverage is at least 1 (a round corner: wherever qx and qy are
  // both <= 0; a sharp one: where both are <= rr - 0.5). Those runs are filled without the
  // per-pixel arithmetic; the run is kept a pixel short of its real bounds, so rounding never
  // decides a pixel differently from the exact path.
  bool roundCorner = rr >= 0.5f;
  float t = roundCorner ? 0.0f : rr - 0.5f - 0.01f;
  for (int py = y0; py < y1; ++py) {
    uint32_t* row = cv.row(py);
    float qy = std::fabs(static_cast<float>(py) + 0.5f - cy) - sy;
    int lo = x1, hi = x1;  // the run [lo, hi) of one coverage for the whole run
    float runCover = 1.0f;
    if (qy <= t || roundCorner) {
      double half = static_cast<double>(sx) + t;
      if (half >= 0) {
        lo = std::max(x0, static_cast<int>(std::ceil(cx - half - 0.5)) + 1);
        hi = std::min(x1, static_cast<int>(std::floor(cx + half - 0.5)));
        if (lo >= hi) lo = hi = x1;
      }
      // A row of the round corners' band: between the corners qx <= 0 < qy, where the exact
      // path below reduces to this expression of qy alone.
      if (qy > t) runCover = 0.5f - (std::sqrt(0.0f + qy * qy) + 0.0f - rr);
    }
    if (runCover >= 1.0f) {
      for (int px = lo; px < hi; ++px) row[px] = (row[px] & 0xFF000000u) | solid;
    } else if (runCover > 0.0f) {
      for (int px = lo; px < hi; ++px) blend(row[px], col, runCover);
    }
    for (int px = x0; px < x1; ++px) {
      if (px == lo) px = hi;
      if (px >= x1) break;
      float qx = std::fabs(static_cast<float>(px) + 0.5f - cx) - sx;
      float c;
      if (qx <= 0.0f && qy <= 0.0f) {
        c = 0.5f - (0.0f + std::max(qx, qy) - rr);
      } else {
        float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        c = 0.5f - (std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - rr);
      }
      if (c >= 1.0f) {
        row[px] = (row[px] & 0xFF000000u) | solid;
      } else if (c > 0.0f) {
        blend(row[px], col, c);
      }
    }
  }
}

void fillBackground(const Canvas& cv) {
  uint32_t p = pixelOf(colBackground);
  for (int y = 0; y < cv.height; ++y) std::fill_n(cv.row(y), cv.width, p);
}

void drawField(const Canvas& cv, int dpi) {
  int cell = std::max(8, scaled(dpi, 32));
  int dot = scaled(dpi, 8);
  float corner = static_cast<float>(scaled(dpi, 2));
  uint32_t k = 0;
  for (int y = 0; y < cv.height + cell; y += cell) {
    for (int x = 0; x < cv.width + cell; x += cell, ++k) {
      uint32_t v = k * 747796405u;
      v ^= v >> 16;
      v *= 73244475u;
      v ^= v >> 15;
      uint32_t m = v & 0x7FFFFFFFu;
      if (m % 5 != 0) continue;
      int dx = x + static_cast<int>(m % 14), dy = y + static_cast<int>((m / 3) % 14);
      if (dx >= cv.width || dy >= cv.height) continue;
      float f = static_cast<float>(m % 6) / 140.0f + 0.045f;
      auto mix = [f](uint8_t bg, uint8_t ink) {
        return static_cast<uint8_t>(static_cast<int>(bg * (1.0f - f) + ink * f));
      };
      Rgb c{mix(colBackground.r, colInk.r), mix(colBackground.g, colInk.g), mix(colBackground.b, colInk.b)};
      round(cv, dx, dy, dot, dot, corner, c);
    }
  }
}

}  // namespace program
