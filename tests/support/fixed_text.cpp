#include "tests/support/fixed_text.h"

#include <algorithm>

namespace testing_support {

size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

os::Font FixedText::makeFont(std::string_view face, int pixelHeight, int weight) {
  if (pixelHeight <= 0) return 0;
  fonts_.push_back(FontRec{std::string(face), pixelHeight, weight, true});
  ++liveFonts;
  return fonts_.size();
}

void FixedText::deleteFont(os::Font f) {
  if (f == 0 || f > fonts_.size() || !fonts_[f - 1].live) return;
  fonts_[f - 1].live = false;
  --liveFonts;
}

const FixedText::FontRec* FixedText::rec(os::Font f) const {
  if (f == 0 || f > fonts_.size() || !fonts_[f - 1].live) return nullptr;
  return &fonts_[f - 1];
}

int FixedText::advance(os::Font f) const {
  const FontRec* r = rec(f);
  return r ? std::max(1, r->px / 2) : 0;
}

int FixedText::lineHeight(os::Font f) const {
  const FontRec* r = rec(f);
  return r ? r->px : 0;
}

std::vector<std::string> FixedText::wrap(std::string_view text, os::Font f, int width) const {
  std::vector<std::string> lines;
  int adv = advance(f);
  if (adv == 0) return lines;
  size_t perLine = static_cast<size_t>(std::max(width, 1) / adv);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    size_t lineCps = 0;
    size_t i = 0;
    bool any = false;
    while (i <= para.size()) {
      size_t sp = para.find(' ', i);
      std::string_view word = para.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
      size_t wc = codePoints(word);
      if (!any) {
        line = std::string(word);
        lineCps = wc;
        any = true;
      } else if (lineCps + 1 + wc <= perLine) {
        line += ' ';
        line += word;
        lineCps += 1 + wc;
      } else {
        lines.push_back(line);
        line = std::string(word);
        lineCps = wc;
      }
      if (sp == std::string_view::npos) break;
      i = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

int FixedText::measure(std::string_view text, os::Font f, int width) {
  if (text.empty() || !rec(f)) return 0;
  return std::max<int>(1, static_cast<int>(wrap(text, f, width).size()) * lineHeight(f));
}

int FixedText::textWidth(std::string_view text, os::Font f) {
  if (text.empty() || !rec(f)) return 0;
  size_t n = codePoints(text);
  long long w = static_cast<long long>(n) * advance(f);
  return static_cast<int>(std::clamp<long long>(w, 1, 1 << 30));
}

bool FixedText::hasGlyphs(std::string_view text, os::Font f) {
  if (!rec(f)) return false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    if (lacking.find(text.substr(i, n)) != std::string::npos) return false;
    i += n;
  }
  return true;
}

const FixedText::Drawn* FixedText::find(std::string_view text) const {
  for (const auto& d : drawn)
    if (d.text == text) return &d;
  return nullptr;
}

void FixedText::drawText(const os::Canvas& c, std::string_view text, os::Font f, os::Rgb colour, os::RectI box,
                         unsigned lay) {
  const FontRec* r = rec(f);
  if (text.empty() || !r || box.w <= 0 || box.h <= 0) return;
  if (record) drawn.push_back(Drawn{std::string(text), f, r->px, colour, box, lay});
  if (!c.pixels) return;
  int adv = advance(f), lh = lineHeight(f);
  std::vector<std::string> lines;
  if (lay & os::layout::singleLine) {
    lines.emplace_back(text);
  } else {
    lines = wrap(text, f, box.w);
  }
  int total = static_cast<int>(lines.size()) * lh;
  int y = box.y;
  if ((lay & os::layout::singleLine) && (lay & os::layout::vcenter)) y = box.y + (box.h - total) / 2;
  uint32_t px = 0xFF000000u | uint32_t(colour.r) << 16 | uint32_t(colour.g) << 8 | colour.b;
  // Clipped to the box and the canvas, as the system renderer clips to its rectangle.
  int cx0 = std::max(box.x, 0), cx1 = std::min(box.x + box.w, c.width);
  int cy0 = std::max(box.y, 0), cy1 = std::min(box.y + box.h, c.height);
  for (const auto& line : lines) {
    if (y >= cy1) break;
    int w = static_cast<int>(codePoints(line)) * adv;
    int x = box.x;
    if (lay & os::layout::center) x = box.x + (box.w - w) / 2;
    else if (lay & os::layout::right) x = box.x + box.w - w;
    // Each glyph a bar of the line's middle third, one pixel of gap after it.
    int gy0 = std::max(y + lh / 3, cy0), gy1 = std::min(y + lh - lh / 3, cy1);
    size_t i = 0;
    for (size_t b = 0; b < line.size(); ++b) {
      unsigned char ch = static_cast<unsigned char>(line[b]);
      if ((ch & 0xC0) == 0x80) continue;
      int gx = x + static_cast<int>(i++) * adv;
      if (ch == ' ') continue;
      int gx0 = std::max(gx, cx0), gx1 = std::min(gx + adv - 1, cx1);
      for (int yy = gy0; yy < gy1; ++yy) {
        uint32_t* row = c.row(yy);
        for (int xx = gx0; xx < gx1; ++xx) row[xx] = px;
      }
    }
    y += lh;
  }
}

}  // namespace testing_support
