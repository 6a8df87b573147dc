#pragma once
// The program's build: the fourth number of the file version (1.0.0.86). Every library may see
// it (the user agent, the network log, the link and the update compare or send it). It is one
// definition in its own object, so that test builds with another number relink, not recompile.
namespace base {
extern const int buildNumber;
}
