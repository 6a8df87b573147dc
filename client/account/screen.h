#pragma once
// The screen document: one JSON text with everything the window's screens show.
#include <string>

#include "client/account/json_util.h"

namespace client {

// The entries of "overrides.json" as compact JSON text, passed on unread; "[]" when there are none.
std::string readMine(const std::string& dir);
std::string Screen(const std::string& dir);

}  // namespace client
