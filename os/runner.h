#pragma once
// External commands (netsh, PowerShell, ip, nft) run hidden and with a time limit. Every argument
// reaches the program as one argument, whatever it holds: nothing is ever passed through a shell.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// An output sink that appends every write to one byte buffer and never fails. Past its bound the
// rest is dropped (the writer is still drained), so a chatty child cannot exhaust memory.
class SafeBuf {
 public:
  static constexpr size_t kDefaultBound = 1 << 20;
  explicit SafeBuf(size_t bound = kDefaultBound) : bound_(bound) {}
  void write(std::string_view bytes);
  std::string text();

 private:
  std::mutex mu_;
  std::string buf_;
  size_t bound_;
};

struct Command {
  // A bare name on Windows is looked up in the system directory only (and PowerShell's folder
  // there), never in the current or the program's directory; on Linux along PATH.
  std::string program;
  std::vector<std::string> args;
  // Standard error joins standard output in the one buffer; off, it is discarded.
  bool withErrors = true;
  size_t outputBound = SafeBuf::kDefaultBound;
};

struct CommandOutput {
  std::string output;
  // "timeout" when the limit killed it (the output is then empty), "exit status N" for a non-zero
  // exit, "start: ..." when it could not be started.
  base::Error err;
};

// Starts the command with no window, waits for its end or LIMIT, whichever comes first, and kills
// it (with whatever it started) at the limit. What the command leaves running when it ends is
// ended too. Safe to call from several threads at once.
CommandOutput outputWithin(std::chrono::milliseconds limit, const Command& cmd);

// PROGRAM_AND_ARGS[0] is the program; the output is dropped. An empty list is "empty".
base::Error runHidden(std::chrono::milliseconds limit, const std::vector<std::string>& programAndArgs);

}  // namespace os
