/*
 * Builds account screens as JSON text and plugs canned callbacks into a window's options, so the
 * window runs with no server or service. One document is kept for the whole process:
 * setSceneDocument swaps it and the account callbacks return a copy at their next call, so a scene
 * changes without refilling the options.
 */
#include "tests/window_win/scenes.h"

#include <ctime>
#include <mutex>

namespace wintest {
namespace {
// Guards currentDoc, so the callbacks may run on another thread than the one that sets the scene.
std::mutex docMu;
std::string currentDoc;
}  // namespace

// `until` is in Unix seconds; the "23 days" text is fixed and does not follow it.
std::string sampleDocument(bool pay, double until, bool withReports) {
  std::string d = R"({"state":"ready","detail":"Осталось 23 дня","share":"Кварнел — VPN, который не мешает российским сайтам. Мой код: K7Q2 https://kvarnel.example/r/K7Q2",)"
                  R"("offer":"Приведите друга — вам обоим по 7 дней","code":"K7Q2","canRedeem":true,)";
  d += std::string(R"("pay":)") + (pay ? "true" : "false") + R"(,"cardLast4":")" + (pay ? "4242" : "") +
       R"(","cardBrand":"Visa","until":)" + std::to_string(until) + ",";
  // Event times count back from now, so their ages stay 3, 20, 60 and 90 days on every run.
  double now = static_cast<double>(std::time(nullptr));
  d += R"("events":[{"title":"Оплата 12 месяцев","days":365,"bytes":0,"at":)" + std::to_string(now - 86400 * 3) +
       R"(},{"title":"Друг пришёл по вашему коду","days":7,"bytes":0,"at":)" + std::to_string(now - 86400 * 20) +
       R"(},{"title":"Оплата 1 месяц","days":30,"bytes":0,"at":)" + std::to_string(now - 86400 * 60) +
       R"(},{"title":"Возврат за сбой","days":-2,"bytes":0,"at":)" + std::to_string(now - 86400 * 90) + "}],";
  if (withReports) {
    d += R"("reports":[{"id":"r1","text":"kinopoisk.ru","note":"Сайт открывается через туннель, проверьте ещё раз","confirmed":true,"pending":false,"at":)" +
         std::to_string(now - 7200) +
         R"(},{"id":"r2","text":"gosuslugi.ru","note":"","confirmed":false,"pending":true,"at":)" +
         std::to_string(now - 600) + "}]}";
  } else {
    // Either branch must close the object, as the events part ends in a comma.
    d += R"("reports":[]})";
  }
  return d;
}

void setSceneDocument(const std::string& d) {
  std::lock_guard g(docMu);
  currentDoc = d;
}

void offlineScenes(RunningWindow::Options& o, const std::string& first) {
  setSceneDocument(first);
  o.account.prepare = [](const std::string&) {
    client::Prepared p;
    p.view.State = "ready";
    p.view.Detail = "Осталось 23 дня";
    return p;
  };
  o.account.refreshReports = [](const std::string&) {
    std::lock_guard g(docMu);
    return currentDoc;
  };
  // Copies the callback just set, so this must come after that assignment.
  o.account.screen = o.account.refreshReports;
  o.tunnel.serviceUp = [] { return false; };
  o.tunnel.serviceWaiting = [] { return false; };
  o.tunnel.startTunnel = [] { return base::Error{}; };
  o.tunnel.stopTunnel = [] {};
}

}  // namespace wintest
