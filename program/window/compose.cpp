#include "program/window/compose.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "program/window/draw.h"

namespace program {

const PlanInfo plans[4] = {
    {1, "1 месяц", "190 ₽", "30 дней"},
    {3, "3 месяца  \u221216%", "480 ₽", "90 дней · 160 ₽ в месяц"},
    {6, "6 месяцев  \u221221%", "900 ₽", "180 дней · 150 ₽ в месяц"},
    {12, "12 месяцев  \u221234%", "1 500 ₽", "365 дней · 125 ₽ в месяц"},
};

void dropFonts(os::TextEngine& te, Fonts& f) {
  for (os::Font* p : {&f.title, &f.heading, &f.small, &f.body, &f.button, &f.strong, &f.code, &f.icon}) {
    if (*p) te.deleteFont(*p);
    *p = 0;
  }
  f.dpi = 0;
}

void ensureFonts(os::TextEngine& te, Fonts& f, int dpi) {
  if (dpi < 96) dpi = 96;
  if (f.dpi == dpi) return;
  dropFonts(te, f);
  auto s = [dpi](int n) { return scaled(dpi, n); };
  f.title = te.makeFont("Segoe UI", s(28), 700);
  f.heading = te.makeFont("Segoe UI", s(22), 700);
  f.small = te.makeFont("Segoe UI", s(13), 400);
  f.body = te.makeFont("Segoe UI", s(15), 400);
  f.button = te.makeFont("Segoe UI", s(16), 600);
  f.strong = te.makeFont("Segoe UI", s(17), 700);
  f.code = te.makeFont("Consolas", s(16), 700);
  f.icon = te.makeFont("Segoe MDL2 Assets", s(42), 400);
  f.dpi = dpi;
}

const Hit* hitAt(const std::vector<Hit>& hits, int x, int y) {
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    if (it->box.contains(x, y)) return &*it;
  }
  return nullptr;
}

std::string verdictOf(const CardSnap& c) {
  if (c.Pending) return "";
  if (!c.Note.empty()) return c.Note;
  return c.Confirmed ? "Жалоба подтвердилась." : "Жалоба не подтвердилась.";
}

std::string reportText(const WindowClock& clock, const CardSnap& c) {
  if (c.At > 0) return c.Text + " · " + russianDay(clock, c.At);
  return c.Text;
}

std::string eventPrice(const EventSnap& e) {
  if (e.Title != "Оплата" && e.Title != "Продление") return "";
  // Compared on both signs rather than negated: the provider's days can be INT64_MIN.
  static const int64_t days[] = {30, 90, 180, 365};
  for (const auto& p : plans) {
    int64_t d = days[&p - plans];
    if (e.Days == d || e.Days == -d) return p.price;
  }
  return "";
}

namespace {

constexpr unsigned L0 = 0, L16 = 16, L17 = 17, L18 = 18, L32 = 32, L34 = 34, L36 = 36, L37 = 37, L38 = 38;
constexpr Rgb rgb(uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Whole days left in a term, rounded up; kept in range for terms far in the future.
int64_t daysLeft(double until, int64_t now) {
  if (!(until > static_cast<double>(now))) return 0;
  double d = std::ceil((until - static_cast<double>(now)) / 86400.0);
  return d > 1e9 ? 1000000000 : static_cast<int64_t>(d);
}

struct Composer {
  const Canvas& cv;
  os::TextEngine& te;
  const Fonts& f;
  const WindowClock& clock;
  const ScreenSnap& snap;
  int dpi;
  int W;
  Frame frame;

  int s(int n) const { return scaled(dpi, n); }
  int64_t now() const { return clock.nowWhole(); }

  void text(std::string_view t, os::Font font, Rgb col, RectI box, unsigned lay) {
    if (t.empty() || box.w <= 0 || box.h <= 0) return;
    // Boxes wholly off the canvas cost nothing: the renderer clips to the box anyway.
    if (box.y >= cv.height || box.x >= cv.width || box.y + box.h <= 0 || box.x + box.w <= 0) return;
    te.drawText(cv, t, font, col, box, lay);
  }
  int measure(std::string_view t, os::Font font, int width) { return te.measure(t, font, std::max(width, 1)); }
  int width(std::string_view t, os::Font font) { return te.textWidth(t, font); }
  void hit(const char* kind, RectI box, std::string id = "") { frame.hits.push_back(Hit{kind, std::move(id), box}); }
  void rr(int x, int y, int w, int h, int radius, Rgb col) { round(cv, x, y, w, h, static_cast<float>(radius), col); }

  // --- the report area ---

  void mark(const CardSnap& c, RectI box) {
    bool ok = !c.Pending && c.Confirmed;
    text(ok ? "✓" : "◷", f.button, ok ? colGreen : colSecondary, box, L0);
  }
  static const char* heading(const CardSnap& c) { return c.Pending ? "Отправлено" : "Обращение обработано"; }

  int complaintHeight(const CardSnap& c, int tw) {
    std::string v = verdictOf(c);
    return s(12) + s(24) + (v.empty() ? 0 : measure(v, f.body, tw)) + measure(reportText(clock, c), f.small, tw) + s(8);
  }

  int drawComplaint(int x, int y, int w, int rowH, const CardSnap& c) {
    mark(c, {x + s(6), y + s(10), s(24), s(24)});
    text(heading(c), f.button, colInk, {x + s(36), y + s(10), w - s(72), s(22)}, L0);
    int ly = y + s(10) + s(24);
    std::string v = verdictOf(c);
    if (!v.empty()) {
      int vh = measure(v, f.body, w - s(72));
      text(v, f.body, colInk, {x + s(36), ly, w - s(72), vh}, L16);
      ly += vh;
    }
    std::string t = reportText(clock, c);
    text(t, f.small, colSecondary, {x + s(36), ly, w - s(72), measure(t, f.small, w - s(72))}, L16);
    RectI close{x + w - s(32), y + s(6), s(28), s(28)};
    text("×", f.button, colSecondary, close, L37);
    hit("card", close, c.ID);
    return y + rowH;
  }

  int drawReportGroup(int x, int y, int w) {
    std::vector<int> rows;
    rows.reserve(snap.cards.size());
    for (const auto& c : snap.cards) rows.push_back(complaintHeight(c, w - s(28)));
    int body = s(12) + s(40) + std::accumulate(rows.begin(), rows.end(), 0);
    rr(x, y + s(4), w, body + s(8), s(18), colLine);
    rr(x, y, w, body + s(8), s(18), colWhite);
    RectI title{x + s(12), y + s(8), w - s(24), s(36)};
    text("Что-то не открывается?", f.strong, colBlue, title, L36);
    hit("report", title);
    int ry = y + s(8) + s(36);
    for (size_t i = 0; i < snap.cards.size(); ++i) ry = drawComplaint(x + s(8), ry, w - s(16), rows[i], snap.cards[i]);
    return y + body + 2 * s(8);
  }

  int drawCard(int x, int y, int w, const CardSnap& c) {
    int tw = w - s(84);
    std::string v = verdictOf(c), t = reportText(clock, c);
    int vh = v.empty() ? 0 : measure(v, f.body, tw);
    int th = measure(t, f.small, tw);
    int ch = s(12) + s(24) + vh + th + s(14);
    rr(x, y + s(4), w, ch, s(16), colLine);
    rr(x, y, w, ch, s(16), colWhite);
    mark(c, {x + s(14), y + s(12), s(24), s(24)});
    text(heading(c), f.button, colInk, {x + s(46), y + s(12), tw, s(22)}, L0);
    int ly = y + s(12) + s(24);
    if (vh > 0) text(v, f.body, colInk, {x + s(46), ly, tw, vh}, L16);
    text(t, f.small, colSecondary, {x + s(46), ly + vh, tw, th}, L16);
    RectI close{x + w - s(40), y + s(8), s(28), s(28)};
    text("×", f.button, colSecondary, close, L37);
    hit("card", close, c.ID);
    return y + ch + s(8);
  }

  int drawForm(int m, int y, int cw, int right) {
    int F = s(16), G = s(12), K = m + F, iw = cw - s(32), L = s(44);
    int fh = s(214) + (snap.reportError.empty() ? 0 : m);
    rr(m, y + s(6), cw, fh, s(18), colLine);
    rr(m, y, cw, fh, s(18), colWhite);
    text("Что не открывается", f.strong, colInk, {K, y + F, iw - s(32), s(24)}, L0);
    RectI close{right - L, y + G, s(28), s(28)};
    text("×", f.button, colSecondary, close, L37);
    hit("closeform", close);
    text("Адрес сайта или приложения. Если адреса нет — название.", f.small, colSecondary, {K, y + s(46), iw, s(40)},
         L16);
    int fy = y + s(92);
    rr(K, fy, iw, L, G, colField);
    frame.fieldRects[Field::report] = RectI{K + G, y + G + s(92), iw - s(24), L - m};
    if (!snap.reportError.empty()) text(snap.reportError, f.small, colRed, {K, fy + L + s(4), iw, s(20)}, L0);
    int y2 = y + fh - s(60);
    rr(K, y2, iw, L, G, colBlue);
    text("Отправить", f.button, colWhite, {K, y2, iw, L}, L37);
    hit("send", {K, y2, iw, L});
    return y + fh + G;
  }

  // --- the term and the share cards ---

  int drawTerm(int x, int y, int w) {
    int64_t t = now();
    bool active = snap.until > static_cast<double>(t);
    int64_t days = active ? daysLeft(snap.until, t) : 0;
    bool soon = active && days < 8;
    bool card = snap.pay && !snap.cardText.empty();
    bool button = !active || soon || !card;
    int ch = s(18) + s(20) + s(8) + s(24) + s(16);
    if (button) ch += s(12) + s(44);
    const char* title;
    Rgb titleCol, border, fill;
    if (active && !soon) {
      title = "Подписка активна", titleCol = colGreen, border = colLine, fill = colWhite;
    } else if (active) {
      title = "Срок скоро закончится", titleCol = colRed, border = rgb(0xFFD5D2), fill = colWhite;
    } else {
      title = "Срок закончился", titleCol = colRed, border = rgb(0xFFB4AE), fill = rgb(0xFFF8F7);
    }
    rr(x, y, w, ch, s(16), border);
    rr(x + 1, y + 1, w - 2, ch - 2, s(16) - 1, fill);
    int ix = x + s(18), tw = w - s(36);
    text(title, f.small, titleCol, {ix, y + s(16), tw, s(18)}, L32);
    std::string line;
    if (!active) {
      line = "Доступ закрыт с " + dateText(clock, snap.until);
    } else if (auto sr = shortRemain(clock, snap.until)) {
      line = "Осталось " + std::to_string(sr->minutes) + " мин · до " + sr->endTime;
    } else {
      line = "Осталось " + std::to_string(days) + " " + dayWord(days) + " · до " + dateText(clock, snap.until);
    }
    text(line, f.strong, colInk, {ix, y + s(38), tw, s(24)}, L32);
    if (button) {
      int by = y + ch - s(60);
      rr(ix, by, tw, s(44), s(12), colBlue);
      text("Оформить подписку", f.button, colWhite, {ix, by, tw, s(44)}, L37);
      hit("opensub", {ix, by, tw, s(44)});
    }
    return y + ch + s(8);
  }

  int drawShare(int x, int y, int w) {
    static const std::string captionText = "Поделитесь и получите";
    bool caption = snap.offer.rfind(captionText + " ", 0) == 0;
    std::string main = caption ? snap.offer.substr(captionText.size() + 1) : snap.offer;
    int iw2 = w - s(28);
    int th = measure(main, f.strong, iw2);
    int nh = snap.redeemNote.empty() ? 0 : measure(snap.redeemNote, f.small, iw2) + s(8);
    int ch = th + s(12) + s(32) + 2 * s(14) + nh + (caption ? s(18) : 0);
    rr(x, y, w, ch, s(16), colBlue);
    int ix = x + s(14), ty = y + s(12);
    if (caption) {
      text(captionText, f.small, rgb(0xE6F0FF), {ix, ty, iw2, s(16)}, L32);
      ty += s(18);
    }
    text(main, f.strong, colWhite, {ix, ty, iw2, th}, L16);
    int ry = ty + th + s(10);
    int cwd = std::max(width(snap.code, f.code), s(48));
    text(snap.code, f.code, colWhite, {ix, ry, cwd, s(32)}, L36);
    hit("code", {ix, ry, cwd, s(32)});
    int bx = ix + cwd + s(8);
    std::string label = snap.shareLabel.empty() ? "Скопировать" : snap.shareLabel;
    int bw = width(label, f.button) + s(24);
    rr(bx, ry, bw, s(32), s(8), colWhite);
    text(label, f.button, colBlue, {bx, ry, bw, s(32)}, L37);
    hit("share", {bx, ry, bw, s(32)});
    if (snap.canRedeem) {
      rr(bx + bw + s(10), ry + s(4), s(1), s(24), 0, rgb(0xB4D2FF));
      int fx = bx + bw + 2 * s(10);
      int rbw = width("Ввести", f.button) + s(24);
      int fw = std::max(ix + iw2 - fx - rbw - s(8), s(48));
      rr(fx, ry, fw, s(32), s(8), colWhite);
      frame.fieldRects[Field::code] = RectI{fx + s(8), ry + s(6), fw - s(16), s(32) - s(12)};
      int rx = fx + s(8) + fw;
      rr(rx, ry, rbw, s(32), s(8), colWhite);
      text("Ввести", f.button, colBlue, {rx, ry, rbw, s(32)}, L37);
      hit("redeem", {rx, ry, rbw, s(32)});
    }
    if (!snap.redeemNote.empty()) text(snap.redeemNote, f.small, colWhite, {ix, ry + s(36), iw2, nh}, L16);
    return y + ch + s(16);
  }

  // --- the subscription screen ---

  int drawLegal(int x, int y, int w) {
    static const char* first = "Нажимая «Оплатить», вы соглашаетесь с условиями ";
    static const char* link = "Соглашения";
    const char* renew = "Продлевается автоматически, отменить можно в любой момент.";
    int h = measure(renew, f.small, w);
    text(renew, f.small, colSecondary, {x, y, w, h}, L17);
    int y2 = y + h, lh = s(18);
    int a = width(first, f.small), b = width(link, f.small);
    if (a + b <= w) {
      int x0 = x + (w - a - b) / 2;
      text(first, f.small, colSecondary, {x0, y2, a, lh}, L36);
      text(link, f.small, colBlue, {x0 + a, y2, b, lh}, L36);
      hit("offer", {x0 + a, y2, b, lh});
      return y2 + lh;
    }
    RectI one = a > w ? RectI{x, y2, w, lh} : RectI{x + (w - a) / 2, y2, a, lh};
    text(first, f.small, colSecondary, one, L36);
    RectI two{x + (w - b) / 2, y2 + lh, b, lh};
    text(link, f.small, colBlue, two, L36);
    hit("offer", two);
    return y2 + 2 * lh;
  }

  int drawBuy(int x, int y, int w, int plan) {
    int ry = y;
    const char* price = "1 500 ₽";
    for (size_t i = 0; i < 4; ++i) {
      const PlanInfo& p = plans[i];
      ry = y + static_cast<int>(i) * s(76);
      bool sel = plan == p.months;
      if (sel) price = p.price;
      Rgb border = sel ? colBlue : colLine, fill = sel ? rgb(0xF2F8FF) : colWhite;
      rr(x, ry, w, s(64), s(14), border);
      rr(x + s(1), ry + s(1), w - s(2), s(62), s(13), fill);
      circle(cv, x + s(26), ry + s(32), border, static_cast<float>(s(9)), 1.0f);
      text(p.label, f.button, colInk, {x + s(44), ry + s(8), w - s(150), s(24)}, L36);
      text(p.note, f.small, colSecondary, {x + s(44), ry + s(34), w - s(150), s(20)}, L32);
      text(p.price, f.button, colInk, {x + w - s(110), ry, s(94), s(64)}, L38);
      hit("plan", {x, ry, w, s(64)}, std::to_string(p.months));
    }
    int py = ry + s(76) + s(16);
    rr(x, py, w, s(50), s(14), colBlue);
    text(std::string("Оплатить ") + price, f.button, colWhite, {x, py, w, s(50)}, L37);
    hit("buy", {x, py, w, s(50)});
    return drawLegal(x, py + s(58), w);
  }

  int drawPlans(int x, int y, int w) {
    text("‹ Назад", f.body, colBlue, {x, y, s(90), s(28)}, L36);
    hit("subback", {x, y, s(90), s(28)});
    text("Подписка", f.button, colInk, {x, y, w, s(28)}, L37);
    int plan = snap.plan;
    if (plan != 1 && plan != 3 && plan != 6 && plan != 12) plan = 12;
    int64_t days = daysLeft(snap.until, now());
    std::string big = std::to_string(days) + " " + dayWord(days);
    std::string small = snap.until > 0 ? dateText(clock, snap.until) : "\u2014";
    if (auto sr = shortRemain(clock, snap.until)) {
      big = std::to_string(sr->minutes) + " мин";
      small = sr->endTime;
    }
    int y1 = y + s(40), lw = w - s(180);
    text(big, f.title, colInk, {x, y1, lw, s(36)}, L32);
    text("до " + small, f.body, colSecondary, {x, y1 + s(36), lw, s(22)}, L32);
    int next;
    if (snap.pay && !snap.cardText.empty()) {
      rr(x + w - s(168), y1, s(168), s(58), s(12), rgb(0x29292B));
      int tx = x + w + s(12) - s(168);
      text("Привязанная карта", f.small, rgb(0xC8C8C8), {tx, y1 + s(8), s(168) - s(20), s(16)}, L32);
      text(snap.cardText, f.button, colWhite, {tx, y1 + s(26), s(168) - s(20), s(24)}, L32);
      RectI cancel{x, y1 + s(70), w, s(50)};
      rr(cancel.x, cancel.y, cancel.w, cancel.h, s(14), colRed);
      text("Отменить подписку", f.button, colWhite, cancel, L37);
      hit("dropcard", cancel);
      next = y1 + 2 * s(70);
    } else {
      next = drawBuy(x, y1 + s(70), w, plan);
    }
    text("События", f.heading, colInk, {x, next + s(28), w, s(28)}, L32);
    // Newest first, whatever the stored order; equal times keep it.
    std::vector<size_t> order(snap.events.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return snap.events[a].At > snap.events[b].At; });
    int ey = next + s(28) + s(40);
    int hw = w / 2;
    int step = s(52) + s(8);
    for (size_t i : order) {
      const EventSnap& e = snap.events[i];
      if (ey + step > 0 && ey < cv.height) drawEvent(e, x, ey, w, hw);
      ey += step;
    }
    return ey + s(32);
  }

  void drawEvent(const EventSnap& e, int x, int ey, int w, int hw) {
    text(e.Title, f.button, colInk, {x, ey, hw, s(22)}, L32);
    text(dateText(clock, e.At), f.small, colSecondary, {x, ey + s(22), hw, s(18)}, L32);
    std::string days = signedDays(e.Days);
    std::string traffic;
    if (e.Bytes > 0) {
      traffic = "+";
      traffic += std::to_string(e.Bytes / 1000000000);
      traffic += " ГБ";
    }
    std::string price = eventPrice(e);
    if (!price.empty() && !traffic.empty()) {
      // The price takes the second line of the right column, so the traffic goes beside it
      // rather than under it.
      text(days, f.button, colGreen, {x + hw, ey, hw, s(22)}, L34);
      text(traffic + " · " + price, f.button, colGreen, {x + hw, ey + s(22), hw, s(20)}, L34);
    } else {
      text(traffic.empty() ? days : days + "\n" + traffic, f.button, colGreen, {x + hw, ey, hw, s(40)}, L18);
      if (!price.empty()) text(price, f.button, colGreen, {x + hw, ey + s(22), hw, s(20)}, L34);
    }
    round(cv, x, ey + s(52), w, s(1), 0.0f, colLine);
  }
};

}  // namespace

Frame compose(const os::Canvas& cv, const ComposeInput& in, const ScreenSnap& snap, int& scrollY) {
  WindowClock fallback;
  Composer c{cv, *in.text, *in.fonts, in.clock ? *in.clock : fallback, snap, in.dpi < 96 ? 96 : in.dpi, in.width, {}};
  auto s = [&c](int n) { return c.s(n); };
  const int W = in.width;
  if (scrollY < 0) scrollY = 0;
  int m = s(22), cw = W - 2 * m, bh = s(36), top = s(24) - scrollY, right = W - m;
  int F = s(16), G = s(12), K = m + F, iw = cw - s(32), L = s(44);

  c.text("Кварнел", c.f.title, colInk, {m, top, cw - s(48), bh}, L36);
  {
    int cx = right - bh + bh / 2, cy = top + bh / 2;
    circle(cv, cx, cy, colField, static_cast<float>(bh) * 0.5f, 1.0f);
    float dr = static_cast<float>(s(4)) * 0.5f;
    int off = s(3) + s(4);
    for (int k = -1; k <= 1; ++k) circle(cv, cx + k * off, cy, colInk, dr, 1.0f);
    c.hit("menu", {right - bh, top, bh, bh});
  }

  auto clamp = [&] {
    int limit = std::max(0, c.frame.contentHeight - in.height);
    if (scrollY > limit) scrollY = limit;
  };

  if (snap.plansOpen) {
    int bottom = c.drawPlans(m, top + bh + G, cw);
    c.frame.contentHeight = bottom + scrollY + F;
    clamp();
    return std::move(c.frame);
  }

  if (snap.state == "update") {
    int n = snap.updateError.empty() ? 0 : c.measure(snap.updateError, c.f.small, iw) + G;
    int y0 = top + 2 * bh, ch = n + s(148);
    c.rr(m, y0, cw, ch, s(18), colYellow);
    c.text("Необходимо обновление", c.f.button, colInk, {K, y0 + F, iw, s(24)}, L0);
    c.text("Поставьте новую версию приложения", c.f.body, colInk, {K, y0 + L, iw, s(28)}, L16);
    if (n > 0) c.text(snap.updateError, c.f.small, colRed, {K, y0 + s(76), iw, n}, L16);
    int by = y0 + ch - s(60);
    c.rr(K, by, iw, L, G, colInk);
    c.text(snap.downloading ? "Скачивается…" : "Скачать", c.f.button, colWhite, {K, by, iw, L}, L37);
    c.hit("update", {K, by, iw, L});
    c.frame.contentHeight = y0 + ch + bh;
    return std::move(c.frame);
  }

  // The main screen: the connect button first.
  int d = s(168), r = d / 2;
  int btnTop = top + bh + s(28);
  Rgb disc = colIdle, glyph = colMuted;
  if (snap.phase == "on") disc = colGreen, glyph = colWhite;
  else if (snap.phase == "wait") disc = colYellow, glyph = colInk;
  circle(cv, W / 2, btnTop + r + s(8), disc, static_cast<float>(d) * 0.5f, 0.22f);
  circle(cv, W / 2, btnTop + r, disc, static_cast<float>(d) * 0.5f, 1.0f);
  RectI power{W / 2 - r, btnTop, d, d};
  if (c.te.hasGlyphs("\uE7E8", c.f.icon))
    c.text("\uE7E8", c.f.icon, glyph, power, L37);
  else  // no icon face (older systems, Wine): the same symbol from the primitives
    powerSymbol(cv, W / 2, btnTop + r, static_cast<float>(s(15)), static_cast<float>(s(3)), glyph);
  c.hit("power", power);
  int y = btnTop + 2 * r + s(28);

  if (snap.until <= 0) {
    if (snap.phase == "on") {
      for (const auto& line : splitLines(snap.detail)) {
        int h = std::max(c.measure(line, c.f.small, cw), s(18));
        c.text(line, c.f.small, colSecondary, {m, y, cw, h}, L17);
        y += h + s(2);
      }
    } else {
      bool own = snap.detail == "Доступ кончился" || snap.detail == "Вход не ответил" ||
                 (!in.refusal.empty() && snap.detail == in.refusal);
      std::string t = own ? snap.detail : "Сервисы из списка закрыты";
      int h = std::max(c.measure(t, c.f.small, cw), s(18));
      c.text(t, c.f.small, colSecondary, {m, y + s(4), cw, h}, L17);
      y += s(4) + h;
    }
  }
  if (!snap.phaseNote.empty()) {
    int h = c.measure(snap.phaseNote, c.f.small, cw);
    c.text(snap.phaseNote, c.f.small, colRed, {m, y + s(8), cw, h}, L17);
    y += s(8) + h;
  }
  y += s(14);
  if (snap.reportsFull) {
    const char* full = "Три обращения уже отправлены, пока вердикт не закрыт.";
    int h = c.measure(full, c.f.body, cw);
    c.text(full, c.f.body, colRed, {m, y, cw, h}, L17);
    y += s(12) + h;
    for (const auto& card : snap.cards) y = c.drawCard(m, y, cw, card);
  } else if (snap.formOpen) {
    y = c.drawForm(m, y, cw, right);
    for (const auto& card : snap.cards) y = c.drawCard(m, y, cw, card);
  } else {
    y = c.drawReportGroup(m, y, cw);
  }
  if (snap.until > 0) y = c.drawTerm(m, y, cw);
  if (!snap.share.empty() && !snap.code.empty()) y = c.drawShare(m, y, cw);
  c.frame.contentHeight = y + s(20) + scrollY;
  clamp();
  return std::move(c.frame);
}

}  // namespace program
