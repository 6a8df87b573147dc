// One full frame of the window as every paint makes it: background, dotted pattern and the
// composition of a busy screen into the whole client area, with the deterministic text engine
// (which paints a bar per glyph). Args: DPI, screen (0 main, 1 subscription).
#include <benchmark/benchmark.h>

#include <vector>

#include "program/window/draw.h"
#include "program/window/window.h"
#include "tests/support/fixed_text.h"

namespace {

std::string busyDocument(double now) {
  std::string events = "[";
  const char* titles[] = {"Оплата", "Продление", "Бонус за друга", "Подарок"};
  for (int i = 0; i < 24; ++i) {
    if (i) events += ",";
    events += R"({"title":")" + std::string(titles[i % 4]) + R"(","days":)" + std::to_string(i % 2 ? 90 : 30) +
              R"(,"bytes":)" + std::to_string(i % 3 ? 0 : 5000000000LL) + R"(,"at":)" + std::to_string(now - i * 86400.0) + "}";
  }
  events += "]";
  return R"({"state":"ready","detail":"Готово","share":"https://kvarnel.example/r/ABCD","code":"ABCD12",)"
         R"("offer":"Поделитесь и получите 7 дней за каждого друга, который оплатит подписку","canRedeem":true,)"
         R"("pay":false,"until":)" + std::to_string(now + 20 * 86400.0) + R"(,"events":)" + events +
         R"(,"reports":[{"id":"1","text":"chat.example","pending":true,"at":)" + std::to_string(now) +
         R"(},{"id":"2","text":"claude.example","note":"Сайт добавлен в список","confirmed":true,"at":)" +
         std::to_string(now - 3600) + "}]}";
}

void BM_Frame(benchmark::State& st) {
  int dpi = static_cast<int>(st.range(0));
  bool plans = st.range(1) == 1;
  testing_support::FixedText text;
  program::WindowOptions o;
  o.text = &text;
  double now = 1804845600;
  o.clock.now = [now] { return now; };
  program::WindowLogic w(o);
  if (!w.showScreen(busyDocument(now))) {
    st.SkipWithError("document refused");
    return;
  }
  w.withState([&](program::WindowState& s) {
    s.phase = "on";
    s.plansOpen = plans;
  });
  int width = program::scaled(dpi, 480), height = program::scaled(dpi, 860);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  os::Canvas c{pixels.data(), width, height, width};
  for (auto _ : st) {
    benchmark::DoNotOptimize(w.paint(c, dpi));
    benchmark::ClobberMemory();
  }
  st.counters["px"] = static_cast<double>(width) * height;
  st.counters["hits"] = static_cast<double>(w.hits().size());
}

}  // namespace

BENCHMARK(BM_Frame)->ArgsProduct({{96, 144, 192}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
