#pragma once
// Names the calling thread for debuggers, profilers and crash dumps.

namespace os {

// ASCII, at most 15 characters (the Linux limit); longer names are cut.
void nameThisThread(const char* name);

}  // namespace os
