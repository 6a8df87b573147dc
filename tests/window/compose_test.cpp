// Frames of the main, update and subscription screens composed with the deterministic text
// engine: hit boxes, field boxes, content heights and what text is drawn where.
#include <gtest/gtest.h>

#include <algorithm>

#include "program/window/compose.h"
#include "program/window/draw.h"
#include "tests/support/fixed_text.h"
#include "tests/window/canvas.h"
#include "tests/window/clock.h"

using namespace program;
using testing_support::FixedText;
using windowtest::testNow;

namespace {

// Composes one frame at a time from a snapshot and keeps what came out for the checks. The
// constructor makes the fonts and fixed clock; run passes them with the canvas to compose and
// stores the frame; hit, kinds and drew then look at that latest run. A new run replaces the frame
// and the recorded text, so finish with pointers from the earlier one first.
struct Render {
  // A height of 0 means 900 units scaled by the DPI, so 1350 px at 144. A height that is given is
  // in raw pixels and is not scaled.
  explicit Render(int dpi_, int height = 0) : dpi(dpi_), canvas(scaled(dpi_, 480), height ? height : scaled(dpi_, 900)) {
    te.record = true;
    // The fonts must exist before the first run, and tests measure with this same set, so expected
    // widths and line heights come from the fonts the frame used.
    ensureFonts(te, fonts, dpi);
    clock = windowtest::fixedClock();
  }
  // Forgets the text recorded by the previous frame, so drew cannot match something left over from
  // it, then composes with the fields as they stand now. That is why a test may change refusal
  // between construction and run.
  Frame run(const ScreenSnap& snap, int scroll = 0) {
    te.drawn.clear();
    scrollY = scroll;
    ComposeInput in;
    in.text = &te;
    in.fonts = &fonts;
    in.dpi = dpi;
    in.width = canvas.cv.width;
    in.height = canvas.cv.height;
    in.clock = &clock;
    in.refusal = refusal;
    // scrollY goes in as the wanted offset and comes back corrected by compose: 100000 on a 300 px
    // canvas returns as the content height less 300.
    frame = compose(canvas.cv, in, snap, scrollY);
    return frame;
  }
  // Looks for kind and id together. Buttons without an id match the empty default, while plan rows
  // and report cards need theirs. The pointer leads into frame.hits, so the next run invalidates
  // it.
  const Hit* hit(const std::string& kind, const std::string& id = "") const {
    for (const auto& h : frame.hits)
      if (h.kind == kind && h.id == id) return &h;
    return nullptr;
  }
  // The kinds in drawing order. Comparing the whole list also fails on an extra or misplaced hit,
  // which looking up single hits would miss.
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& h : frame.hits) k.push_back(h.kind);
    return k;
  }
  bool drew(const std::string& text) const { return te.find(text) != nullptr; }
  int s(int n) const { return scaled(dpi, n); }

  int dpi;
  FixedText te;
  Fonts fonts;
  WindowClock clock;
  windowtest::GuardedCanvas canvas;
  Frame frame;
  int scrollY = 0;
  std::string refusal;
};

// The plain main screen: no term, no share card, no reports, tunnel off. Tests change just the
// fields they are about. The detail is the loading text, which the off phase replaces with its
// standing line.
ScreenSnap mainSnap() {
  ScreenSnap s;
  s.state = "ready";
  s.detail = "Загрузка";
  s.phase = "off";
  s.shareLabel = "Скопировать";
  return s;
}

}  // namespace

// Runs a layout test at scale 1 and at scale 1.5. Expected sizes therefore go through s(), apart
// from literals guarded by the DPI value.
class Dpi : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Window, Dpi, ::testing::Values(96, 144));

// Checks the symbol on the power button by probing pixels around its centre, first with the icon
// glyph available and then with the face lacking it.
TEST_P(Dpi, PowerGlyphOrItsDrawnStandIn) {
  Render r(GetParam());
  auto s = [&](int n) { return r.s(n); };
  // The button's centre: header offset, header height, gap, then half the diameter. At 96 DPI that
  // is x 240 and y 24 + 36 + 28 + 84 = 172.
  int cx = s(480) / 2, cy = s(24) + s(36) + s(28) + s(168) / 2;
  // Offsets are in 96 DPI units from the centre and are scaled before the pixel is read, so the
  // same probes hit the same parts of the symbol at both scales.
  auto at = [&](int dx, int dy) { return rgbOf(r.canvas.cv.row(cy + s(dy))[cx + s(dx)]); };
  r.run(mainSnap());
  EXPECT_TRUE(r.drew("\uE7E8")) << "the icon face's glyph where the face has it";
  EXPECT_EQ(at(0, -8), colIdle) << "no drawn symbol under the glyph";

  // From here the fake face has no such glyph, which makes compose draw the symbol itself.
  r.te.lacking = "\uE7E8";
  r.run(mainSnap());
  EXPECT_FALSE(r.drew("\uE7E8")) << "no box for a missing glyph";
  EXPECT_EQ(at(0, -8), colMuted) << "the bar, in the off phase's glyph colour";
  EXPECT_EQ(at(-15, 0), colMuted) << "the ring's left side";
  EXPECT_EQ(at(15, 0), colMuted) << "its right side";
  EXPECT_EQ(at(0, 15), colMuted) << "its bottom";
  // The centre and the gap beside the bar must keep the button's fill; a filled disc or a closed
  // ring would pass the four probes above.
  EXPECT_EQ(at(0, 0), colIdle) << "the ring is hollow";
  EXPECT_EQ(at(-6, -12), colIdle) << "open at the top beside the bar";
}

// Rebuilds the layout from its gaps. At 96 DPI the button ends at 256, the status block brings y
// to 284 + 4 + 18 + 14 = 320, and the content ends at 320 + 12 + 40 + 16 + 20 = 408.
TEST_P(Dpi, MainScreenHeaderButtonAndReportGroup) {
  Render r(GetParam());
  r.run(mainSnap());
  auto s = [&](int n) { return r.s(n); };
  int W = s(480), m = s(22), bh = s(36), top = s(24);
  EXPECT_EQ(r.kinds(), (std::vector<std::string>{"menu", "power", "report"}));
  EXPECT_EQ(r.hit("menu")->box, (RectI{W - m - bh, top, bh, bh}));
  int btnTop = top + bh + s(28), d = s(168);
  EXPECT_EQ(r.hit("power")->box, (RectI{W / 2 - d / 2, btnTop, d, d}));
  // The status line, then the report group's title line.
  int y = btnTop + d + s(28);
  // The status line takes the font's line height but never less than 18 units, so a small font
  // cannot pull the report group upwards.
  int statusH = std::max(r.te.lineHeight(r.fonts.small), s(18));
  y += s(4) + statusH + s(14);
  EXPECT_EQ(r.hit("report")->box, (RectI{m + s(12), y + s(8), W - 2 * m - s(24), s(36)}));
  EXPECT_EQ(r.frame.contentHeight, y + s(12) + s(40) + 2 * s(8) + s(20));
  EXPECT_TRUE(r.frame.fieldRects.empty());
  // Literal results for both scales, because the expressions above share scaled() with the code
  // under test and would move along with an error in it.
  if (GetParam() == 96) {
    EXPECT_EQ(r.hit("power")->box, (RectI{156, 88, 168, 168}));
    EXPECT_EQ(r.frame.contentHeight, 408);
  } else {
    EXPECT_EQ(r.hit("power")->box, (RectI{234, 132, 252, 252}));
    EXPECT_EQ(r.frame.contentHeight, 612);
  }
  EXPECT_TRUE(r.canvas.guardsIntact());
}

// With the form open, the edit field lies inside a drawn frame and the buttons are placed from the
// same y. At 96 DPI y is 320, the field is 380 by 22 at (50, 424), and the send button starts at y
// 474.
TEST_P(Dpi, ReportFormPlacesTheFieldAndItsButtons) {
  Render r(GetParam());
  ScreenSnap snap = mainSnap();
  snap.formOpen = true;
  // The fifth value marks the report as pending, which gives the card its sent status and the day
  // it was sent.
  snap.cards = {CardSnap{"r1", "example.com", "", false, true, testNow}};
  r.run(snap);
  auto s = [&](int n) { return r.s(n); };
  int W = s(480), m = s(22), cw = W - 2 * m, K = m + s(16), iw = cw - s(32);
  int y = s(24) + s(36) + s(28) + s(168) + s(28) + s(4) + std::max(r.te.lineHeight(r.fonts.small), s(18)) + s(14);
  // Stops here if the field is missing, since at() on the next line would throw.
  ASSERT_TRUE(r.frame.fieldRects.count(Field::report));
  EXPECT_EQ(r.frame.fieldRects.at(Field::report), (RectI{K + s(12), y + s(12) + s(92), iw - s(24), s(44) - m}));
  EXPECT_EQ(r.hit("closeform")->box, (RectI{W - m - s(44), y + s(12), s(28), s(28)}));
  EXPECT_EQ(r.hit("send")->box, (RectI{K, y + s(214) - s(60), iw, s(44)}));
  // The pending report follows as a card with its own close mark.
  const Hit* card = r.hit("card", "r1");
  ASSERT_TRUE(card);
  // The form is 214 units high with a 12 unit gap below it, so the first card starts at 320 + 214
  // + 12 = 546 at 96 DPI.
  int cardTop = y + s(214) + s(12);
  EXPECT_EQ(card->box, (RectI{m + cw - s(40), cardTop + s(8), s(28), s(28)}));
  EXPECT_TRUE(r.drew("Отправлено"));
  EXPECT_TRUE(r.drew("example.com · 12 марта"));
  // The report button is gone: the open form's close mark and send button take its place in the
  // order.
  EXPECT_EQ(r.kinds(), (std::vector<std::string>{"menu", "power", "closeform", "send", "card"}));
}

// The code, copy button, friend's code field and redeem button share one row, and each x is
// derived from the width of the box before it. A change in one width moves what stands to its
// right.
TEST_P(Dpi, ShareCardWithRedeemPlacesTheCodeField) {
  Render r(GetParam());
  ScreenSnap snap = mainSnap();
  snap.share = "https://kvarnel.example/r/ABC";
  snap.code = "ABC123";
  snap.offer = "Поделитесь и получите 7 дней за каждого друга";
  snap.canRedeem = true;
  r.run(snap);
  auto s = [&](int n) { return r.s(n); };
  const Hit* code = r.hit("code");
  const Hit* share = r.hit("share");
  const Hit* redeem = r.hit("redeem");
  ASSERT_TRUE(code && share && redeem);
  // The code box is as wide as its text but at least 48 units, so a short code still leaves
  // something to click.
  int cwd = std::max(r.te.textWidth("ABC123", r.fonts.code), s(48));
  EXPECT_EQ(code->box.w, cwd);
  EXPECT_EQ(share->box.x, code->box.x + cwd + s(8));
  EXPECT_EQ(share->box.w, r.te.textWidth("Скопировать", r.fonts.button) + s(24));
  RectI field = r.frame.fieldRects.at(Field::code);
  int fx = share->box.x + share->box.w + 2 * s(10);
  EXPECT_EQ(field.x, fx + s(8));
  EXPECT_EQ(field.y, code->box.y + s(6));
  EXPECT_EQ(field.h, s(20));
  EXPECT_EQ(redeem->box.x, fx + s(8) + field.w + s(16));
  // The caption is split off the offer.
  EXPECT_TRUE(r.drew("Поделитесь и получите"));
  EXPECT_TRUE(r.drew("7 дней за каждого друга"));
  // Without redeeming there is no code field.
  snap.canRedeem = false;
  r.run(snap);
  EXPECT_FALSE(r.frame.fieldRects.count(Field::code));
  EXPECT_FALSE(r.hit("redeem"));
}

// The caption phrase is recognised together with the space after it. With nothing behind that
// space the main text takes no height, and the code row moves up.
TEST(Compose, CaptionOnlyOfferLeavesAnEmptyMainText) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.share = "s";
  snap.code = "C";
  snap.offer = "Поделитесь и получите ";
  r.run(snap);
  EXPECT_TRUE(r.drew("Поделитесь и получите"));
  // Caption, then the code row straight under it.
  const auto* cap = r.te.find("Поделитесь и получите");
  // 18 px of caption line, 0 px of main text and a 10 px gap.
  EXPECT_EQ(r.hit("code")->box.y, cap->box.y + 18 + 0 + 10);
  // An offer without the phrase is all main text.
  snap.offer = "Поделитесь и получите";  // no space after it: not the caption
  r.run(snap);
  // The strong font shows that the phrase went to the main text, not to the caption.
  EXPECT_EQ(r.te.find("Поделитесь и получите")->font, r.fonts.strong);
}

// Which detail texts reach the status line. The loading text gives way to the standing line in the
// off and wait phases, other details are shown, an "on" detail is split at its newlines, and a
// known term hides the line.
TEST(Compose, StatusTextRules) {
  Render r(96);
  r.refusal = "Аккаунт заблокирован";
  // until is the end of the term in seconds, with 0 for no term. shown and hidden list texts that
  // must and must not be drawn.
  struct {
    std::string detail, phase;
    double until;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"Загрузка", "off", 0, {"Сервисы из списка закрыты"}, {"Загрузка"}},
      {"Загрузка", "wait", 0, {"Сервисы из списка закрыты"}, {"Загрузка"}},
      {"Доступ кончился", "off", 0, {"Доступ кончился"}, {"Сервисы из списка закрыты"}},
      {"Вход не ответил", "", 0, {"Вход не ответил"}, {}},
      {"Аккаунт заблокирован", "off", 0, {"Аккаунт заблокирован"}, {}},
      {"первая\n\nвторая\n", "on", 0, {"первая", "вторая"}, {"Сервисы из списка закрыты"}},
      {"Доступ кончился", "off", testNow + 86400 * 30, {}, {"Доступ кончился", "Сервисы из списка закрыты"}},
  };
  for (auto& c : cases) {
    ScreenSnap snap = mainSnap();
    snap.detail = c.detail;
    snap.phase = c.phase;
    snap.until = c.until;
    // The failure note is set in every case, because it must appear in red whatever the detail,
    // phase or term is.
    snap.phaseNote = "Туннель не поднялся";
    r.run(snap);
    for (auto& t : c.shown) EXPECT_TRUE(r.drew(t)) << c.detail << " / " << c.phase << ": " << t;
    for (auto& t : c.hidden) EXPECT_FALSE(r.drew(t)) << c.detail << " / " << c.phase << ": " << t;
    ASSERT_TRUE(r.drew("Туннель не поднялся"));
    EXPECT_EQ(r.te.find("Туннель не поднялся")->colour, colRed);
  }
  // Lines of an "on" detail stack one under the other.
  ScreenSnap snap = mainSnap();
  snap.phase = "on";
  snap.detail = "первая\nвторая";
  r.run(snap);
  // 18 px of line and a 2 px gap, so the second line starts 20 px lower.
  EXPECT_EQ(r.te.find("вторая")->box.y, r.te.find("первая")->box.y + 18 + 2);
}

// The remaining time is rounded up: 7.2 days read as 8 and 3599 seconds as 60 minutes. The end
// time drops its seconds, so the same 3599 seconds after 10:00 end at 10:59.
TEST(Compose, TermRoundsUpAndSaysWhenItIsSoon) {
  Render r(96);
  // left is in seconds from the fixed now, and a negative value means the term is over. button
  // tells whether the card offers the subscription screen: it does when the end is near or past,
  // or when no payment card is bound.
  struct {
    double left;
    bool pay;
    const char* title;
    const char* line;
    bool button;
  } cases[] = {
      {7.2 * 86400, true, "Подписка активна", "Осталось 8 дней · до 19.03.2027", false},
      {6.5 * 86400, true, "Срок скоро закончится", "Осталось 7 дней · до 18.03.2027", true},
      {30 * 86400, true, "Подписка активна", "Осталось 30 дней · до 11.04.2027", false},
      {30 * 86400, false, "Подписка активна", "Осталось 30 дней · до 11.04.2027", true},
      {3599, true, "Срок скоро закончится", "Осталось 60 мин · до 10:59", true},
      {-10, true, "Срок закончился", "Доступ закрыт с 12.03.2027", true},
  };
  for (auto& c : cases) {
    ScreenSnap snap = mainSnap();
    snap.until = testNow + c.left;
    snap.pay = c.pay;
    snap.cardText = "Visa  * * *  4242";
    r.run(snap);
    EXPECT_TRUE(r.drew(c.title)) << c.line;
    EXPECT_TRUE(r.drew(c.line)) << c.line;
    EXPECT_EQ(r.hit("opensub") != nullptr, c.button) << c.line;
  }
}

// Same term with and without a bound card: the button adds its 44 px and a 12 px gap, 56 px in
// all, to the content.
TEST(Compose, TermCardHeightGrowsWithTheButton) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.until = testNow + 30 * 86400;
  snap.pay = true;
  snap.cardText = "* * *  1111";
  r.run(snap);
  int without = r.frame.contentHeight;
  snap.pay = false;
  r.run(snap);
  EXPECT_EQ(r.frame.contentHeight - without, 12 + 44);
}

// The plans screen is chosen before the update screen, so an outdated program can still show the
// subscription.
TEST(Compose, PlansOpenWinsOverUpdate) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.state = "update";
  r.run(snap);
  EXPECT_EQ(r.kinds(), (std::vector<std::string>{"menu", "update"}));
  // 38 is the 22 margin plus 16 of padding, and the button's top is 60 px above the card's end: 24
  // + 72 + 148 - 60 = 184.
  EXPECT_EQ(r.hit("update")->box, (RectI{38, 24 + 72 + 148 - 60, 404, 44}));
  EXPECT_EQ(r.frame.contentHeight, 24 + 72 + 148 + 36);
  EXPECT_TRUE(r.drew("Скачать"));
  snap.downloading = true;
  snap.updateError = "update: size";
  r.run(snap);
  EXPECT_TRUE(r.drew("Скачивается…"));
  // The error adds a 13 px line and a 12 px gap, taking the height from 280 to 305.
  EXPECT_EQ(r.frame.contentHeight, 24 + 72 + 148 + 36 + 13 + 12);
  snap.plansOpen = true;
  r.run(snap);
  EXPECT_FALSE(r.hit("update"));
  EXPECT_TRUE(r.hit("subback"));
}

// Plan rows are 64 units high and 76 apart. At 96 DPI they start at 182, 258, 334 and 410, and the
// pay button follows at 502. The button carries the selected plan's price, and without a term the
// card shows zero days and a dash.
TEST_P(Dpi, SubscriptionScreenRowsAndPayButton) {
  Render r(GetParam());
  ScreenSnap snap = mainSnap();
  snap.plansOpen = true;
  snap.plan = 3;
  r.run(snap);
  auto s = [&](int n) { return r.s(n); };
  int m = s(22), cw = s(480) - 2 * m;
  int y = s(24) + s(36) + s(12);
  int y1 = y + s(40);
  EXPECT_EQ(r.hit("subback")->box, (RectI{m, y, s(90), s(28)}));
  const int months[] = {1, 3, 6, 12};
  for (int i = 0; i < 4; ++i) {
    const Hit* h = r.hit("plan", std::to_string(months[i]));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->box, (RectI{m, y1 + s(70) + i * s(76), cw, s(64)}));
  }
  int py = y1 + s(70) + 3 * s(76) + s(76) + s(16);
  EXPECT_EQ(r.hit("buy")->box, (RectI{m, py, cw, s(50)}));
  EXPECT_TRUE(r.drew("Оплатить 480 ₽"));
  EXPECT_TRUE(r.drew("0 дней"));
  EXPECT_TRUE(r.drew("до \u2014"));
  EXPECT_FALSE(r.hit("dropcard"));
}

// No plan has 2 months, so the selection falls back to the 12 month plan and the button shows that
// price.
TEST(Compose, UnknownPlanSelectsTheYear) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.plansOpen = true;
  snap.plan = 2;
  r.run(snap);
  EXPECT_TRUE(r.drew("Оплатить 1 500 ₽"));
}

// With a payment card bound there is nothing to buy: cancelling takes the place of both the plan
// rows and the pay button. One hour left is shown as 60 minutes.
TEST(Compose, BoundCardShowsTheChipAndCancelInsteadOfPlans) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.plansOpen = true;
  snap.pay = true;
  snap.cardText = "Visa  * * *  4242";
  snap.until = testNow + 3600;
  r.run(snap);
  EXPECT_TRUE(r.hit("dropcard"));
  EXPECT_FALSE(r.hit("plan", "12"));
  EXPECT_FALSE(r.hit("buy"));
  EXPECT_TRUE(r.drew("Visa  * * *  4242"));
  EXPECT_TRUE(r.drew("Отменить подписку"));
  EXPECT_TRUE(r.drew("60 мин"));
  EXPECT_TRUE(r.drew("до 11:00"));
}

// The whole sentence is 348 px wide. It fits the 436 px of content in the wide window but not the
// 256 px of the narrow one, where the link moves to a line of its own.
TEST(Compose, AgreementBreaksIntoTwoLinesWhenNarrow) {
  // The deterministic engine: fontSmall at 96 DPI advances 6 px, so the line needs 58 × 6 px.
  Render wide(96);
  ScreenSnap snap = mainSnap();
  snap.plansOpen = true;
  wide.run(snap);
  const auto* first = wide.te.find("Нажимая «Оплатить», вы соглашаетесь с условиями ");
  ASSERT_TRUE(first);
  EXPECT_EQ(wide.hit("offer")->box.y, first->box.y);
  EXPECT_EQ(wide.hit("offer")->box.x, first->box.x + first->box.w);

  Render narrow(96);
  // The assignment moves the pixel buffer along with the canvas that points into it, so cv.pixels
  // stays valid. Copying from a canvas that lives on would leave it pointing at the other one's
  // buffer.
  narrow.canvas = windowtest::GuardedCanvas(300, 900);
  narrow.run(snap);
  first = narrow.te.find("Нажимая «Оплатить», вы соглашаетесь с условиями ");
  ASSERT_TRUE(first);
  const Hit* offer = narrow.hit("offer");
  EXPECT_EQ(offer->box.y, first->box.y + 18);
  // The link is 60 px wide and centred in the content: 22 + (256 - 60) / 2 = 120. The text before
  // it needs 288 px, more than the 256 available.
  EXPECT_EQ(offer->box.x, 22 + (300 - 44 - 60) / 2);
  EXPECT_EQ(first->box.x, 22);  // wider than the content: from the left edge
}

// The events are given out of order and must come out by time, newest first, in rows 60 px apart.
// Payments and renewals carry the price of their day count, a bonus of the same 30 days does not.
TEST(Compose, EventsNewestFirstWithPricesNextToPayments) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.plansOpen = true;
  snap.events = {
      EventSnap{"Бонус", 30, 0, testNow - 3 * 86400},
      EventSnap{"Продление", 90, 5000000000, testNow - 86400},
      EventSnap{"Оплата", -30, 0, testNow - 2 * 86400},
  };
  r.run(snap);
  const auto* bonus = r.te.find("Бонус");
  const auto* renew = r.te.find("Продление");
  const auto* paid = r.te.find("Оплата");
  ASSERT_TRUE(bonus && renew && paid);
  EXPECT_LT(renew->box.y, paid->box.y);
  EXPECT_LT(paid->box.y, bonus->box.y);
  EXPECT_EQ(paid->box.y - renew->box.y, 60);
  // Days, traffic and price of the renewal all shown, none on top of another.
  const auto* days = r.te.find("+90 дней");
  // 5000000000 bytes read as 5 GB, so the unit is decimal. The 90 days decide the price.
  const auto* second = r.te.find("+5 ГБ · 480 ₽");
  ASSERT_TRUE(days && second);
  EXPECT_LE(days->box.y + days->box.h, second->box.y);
  EXPECT_TRUE(r.drew("\u221230 дней"));
  EXPECT_TRUE(r.drew("190 ₽"));
  EXPECT_TRUE(r.drew("+30 дней"));
  EXPECT_EQ(std::count_if(r.te.drawn.begin(), r.te.drawn.end(), [](auto& d) { return d.text == "190 ₽"; }), 2);  // plan row and the payment

  // The provider's day counts are any 64-bit value; the extremes carry no price.
  for (int64_t days : {INT64_MIN, INT64_MAX, int64_t{-365}, int64_t{180}}) {
    // The price goes by the size of the count and not its sign, so -365 costs the same as a year.
    // The smallest 64-bit value has no positive counterpart, which is why it is tried.
    EXPECT_EQ(eventPrice(EventSnap{"Оплата", days, 0, testNow}), days == -365 ? "1 500 ₽" : days == 180 ? "900 ₽" : "")
        << days;
  }
  snap.events = {EventSnap{"Оплата", INT64_MIN, 0, testNow}};
  r.run(snap);
  // The magnitude is one more than a signed 64-bit integer can hold, so it must be formed without
  // negating the signed value.
  EXPECT_TRUE(r.drew("\u22129223372036854775808 дней"));
}

// An offset past the end stops where the last content meets the window's bottom edge, and content
// shorter than the window always gives 0.
TEST(Compose, ScrollIsClampedToTheContent) {
  Render r(96, 300);
  ScreenSnap snap = mainSnap();
  snap.until = testNow + 86400 * 40;
  r.run(snap, 100000);
  int content = r.frame.contentHeight;
  EXPECT_EQ(r.scrollY, content - 300);
  r.run(snap, r.scrollY);
  EXPECT_EQ(r.frame.contentHeight, content);  // the height does not depend on the offset
  // Content shorter than the window: no scrolling at all.
  Render tall(96, 2000);
  tall.run(snap, 50);
  EXPECT_EQ(tall.scrollY, 0);
  // The hits move with the offset.
  r.run(snap, 40);
  // Hits are in window coordinates: the button at 88 in the content is clicked at 48 after
  // scrolling by 40.
  EXPECT_EQ(r.hit("power")->box.y, 88 - 40);
}

// The notice wins even though formOpen is still set. The three cards cover the verdict texts:
// confirmed, a written answer shown instead of the standard text, and not confirmed.
TEST(Compose, ThreeReportsNoticeReplacesTheForm) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.reportsFull = true;
  snap.formOpen = true;
  snap.cards = {CardSnap{"a", "one", "", true, false, 0}, CardSnap{"b", "two", "Сайт добавлен", false, false, 0},
                CardSnap{"c", "three", "", false, false, 0}};
  r.run(snap);
  EXPECT_TRUE(r.drew("Три обращения уже отправлены, пока вердикт не закрыт."));
  EXPECT_FALSE(r.hit("send"));
  EXPECT_FALSE(r.frame.fieldRects.count(Field::report));
  EXPECT_TRUE(r.hit("card", "a") && r.hit("card", "b") && r.hit("card", "c"));
  EXPECT_TRUE(r.drew("Жалоба подтвердилась."));
  EXPECT_TRUE(r.drew("Сайт добавлен"));
  EXPECT_TRUE(r.drew("Жалоба не подтвердилась."));
  EXPECT_EQ(r.te.find("✓")->colour, colGreen);
}

TEST(Compose, ReportGroupRowsKeepTheirMeasuredHeight) {
  Render r(96);
  ScreenSnap snap = mainSnap();
  snap.cards = {CardSnap{"x", std::string(300, 'w'), "", false, true, 0}, CardSnap{"y", "short", "", false, true, 0}};
  r.run(snap);
  const Hit* a = r.hit("card", "x");
  const Hit* b = r.hit("card", "y");
  // Both marks sit at the same offset inside their cards, so the distance between them is the
  // height of the first row with its gap.
  ASSERT_TRUE(a && b);
  // A single long word is one line whatever the width; rows are 12 + 24 + 13 + 8 px.
  EXPECT_EQ(b->box.y - a->box.y, 12 + 24 + 13 + 8);
}

// Boxes overlap where a button lies on a larger clickable area. The point (15, 15) is inside both,
// and the one drawn later, which the user sees on top, must win.
TEST(Compose, HitAtPrefersTheLastDrawn) {
  std::vector<Hit> hits{{"report", "", {0, 0, 100, 100}}, {"card", "7", {10, 10, 20, 20}}};
  EXPECT_EQ(hitAt(hits, 15, 15)->kind, "card");
  EXPECT_EQ(hitAt(hits, 50, 50)->kind, "report");
  EXPECT_EQ(hitAt(hits, 100, 50), nullptr);  // right edge is outside
  EXPECT_EQ(hitAt(hits, -1, 0), nullptr);
}
