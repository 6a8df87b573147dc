#pragma once
// The program's build: the fourth number of the file version 1.0.0.86.
#include "base/build.h"

namespace program {
inline const int& buildNumber = base::buildNumber;
}
