#pragma once
// Screen documents for the pictures and the frame benchmark, and an account layer stand-in that
// serves them without leaving the process.
#include <string>

#include "tests/window_win/app_fixture.h"

namespace wintest {

// A ready account with the share card, four ledger events and, if asked, two reports.
std::string sampleDocument(bool pay, double until, bool withReports);
// What the stand-in's Screen and RefreshReports return from now on.
void setSceneDocument(const std::string& doc);
// Fills the account and tunnel calls with the stand-in, starting with that document.
void offlineScenes(RunningWindow::Options& o, const std::string& first);

}  // namespace wintest
