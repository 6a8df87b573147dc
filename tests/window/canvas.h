#pragma once
// A canvas for the window's tests with guard rows and columns around it: anything drawn outside
// the canvas lands in the guards, which must keep their marker.
#include <cstdint>
#include <vector>

#include "os/text_engine.h"

namespace windowtest {

class GuardedCanvas {
 public:
  static constexpr int guard = 4;
  static constexpr uint32_t marker = 0x12345678u;

  GuardedCanvas(int w, int h, uint32_t fill = 0xFF000000u)
      : w_(w), h_(h), stride_(w + 2 * guard), buf_(static_cast<size_t>(stride_) * (h + 2 * guard), marker) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = fill;
    cv.pixels = buf_.data() + guard * stride_ + guard;
    cv.width = w;
    cv.height = h;
    cv.stride = stride_;
  }
  uint32_t& at(int x, int y) { return buf_[static_cast<size_t>(y + guard) * stride_ + (x + guard)]; }
  bool guardsIntact() const {
    for (int y = -guard; y < h_ + guard; ++y)
      for (int x = -guard; x < w_ + guard; ++x) {
        if (x >= 0 && y >= 0 && x < w_ && y < h_) continue;
        if (buf_[static_cast<size_t>(y + guard) * stride_ + (x + guard)] != marker) return false;
      }
    return true;
  }
  os::Canvas cv;

 private:
  int w_, h_, stride_;
  std::vector<uint32_t> buf_;
};

}  // namespace windowtest
