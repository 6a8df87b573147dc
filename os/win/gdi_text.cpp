#include "os/win/gdi_text.h"

#include <algorithm>

#include "os/win/utf.h"

namespace os::win {

GdiText::GdiText() : measureDc_(CreateCompatibleDC(nullptr)) {}

GdiText::~GdiText() {
  if (measureDc_) DeleteDC(measureDc_);
}

Font GdiText::makeFont(std::string_view face, int px, int weight) {
  std::wstring name = widen(face);
  if (name.size() > 31) name.resize(31);  // LOGFONT's face is 32 units with its terminator
  HFONT f = CreateFontW(-px, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                        name.c_str());
  return reinterpret_cast<Font>(f);
}

void GdiText::deleteFont(Font f) {
  if (!f) return;
  DeleteObject(reinterpret_cast<HFONT>(f));
  measured_.clear();  // a new font may get the same handle
}

void GdiText::drawText(const Canvas& c, std::string_view text, Font f, Rgb colour, RectI box, unsigned layoutBits) {
  HDC dc = static_cast<HDC>(c.native);
  if (!dc || text.empty() || box.w <= 0 || box.h <= 0 || !f) return;
  std::wstring w = widen(text);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(f));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(colour.r, colour.g, colour.b));
  RECT r{box.x, box.y, box.x + box.w, box.y + box.h};
  DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, layoutBits | DT_NOPREFIX);
  SelectObject(dc, old);
}

int GdiText::calc(std::string_view text, Font f, RECT r, UINT format) {
  if (text.empty() || !f || !measureDc_) return 0;
  key_.clear();
  auto put = [this](const auto& v) { key_.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(f), put(r.right), put(format);
  key_.append(text);
  if (auto it = measured_.find(key_); it != measured_.end()) return it->second;
  std::wstring w = widen(text);
  HGDIOBJ old = SelectObject(measureDc_, reinterpret_cast<HFONT>(f));
  DrawTextW(measureDc_, w.c_str(), static_cast<int>(w.size()), &r, format);
  SelectObject(measureDc_, old);
  int n = static_cast<int>((format & DT_SINGLELINE) ? r.right : r.bottom);
  // A screen asks for a few dozen; a bound keeps a long session's changing texts from piling up.
  if (measured_.size() >= 4096) measured_.clear();
  measured_.emplace(key_, n);
  return n;
}

int GdiText::measure(std::string_view text, Font f, int width) {
  if (text.empty() || !f) return 0;
  return std::max(1, calc(text, f, RECT{0, 0, width, 0}, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX));
}

int GdiText::textWidth(std::string_view text, Font f) {
  if (text.empty() || !f) return 0;
  return std::max(1, calc(text, f, RECT{0, 0, 4000, 0}, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX));
}

bool GdiText::hasGlyphs(std::string_view text, Font f) {
  if (!f || !measureDc_) return false;
  std::wstring w = widen(text);
  if (w.empty()) return true;
  std::wstring glyphs(w.size(), L'\0');
  HGDIOBJ old = SelectObject(measureDc_, reinterpret_cast<HFONT>(f));
  DWORD n = GetGlyphIndicesW(measureDc_, w.c_str(), static_cast<int>(w.size()), reinterpret_cast<WORD*>(glyphs.data()),
                             GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(measureDc_, old);
  if (n == GDI_ERROR) return false;
  return std::none_of(glyphs.begin(), glyphs.end(), [](wchar_t g) { return g == 0xFFFF; });
}

}  // namespace os::win
