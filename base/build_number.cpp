#include "base/build.h"

#ifndef KV_BUILD_NUMBER
#error "KV_BUILD_NUMBER comes from the build settings"
#endif

namespace base {
const int buildNumber = KV_BUILD_NUMBER;
}
