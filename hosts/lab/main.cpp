// kvarnel-lab: the Linux host of the program's portable core, for tests and the lab.
#include <cstdio>
#include <cstring>

#include "hosts/lab/command.h"

namespace lab {
std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}
}  // namespace lab

static int usage() {
  std::fprintf(stderr, "usage: kvarnel-lab COMMAND [ARGS]\n");
  for (auto& c : lab::commands()) std::fprintf(stderr, "  %s %s\n", c.name, c.usage);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (auto& c : lab::commands()) {
    if (std::strcmp(c.name, argv[1]) == 0) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return usage();
}
