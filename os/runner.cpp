#include "os/runner.h"

namespace os {

void SafeBuf::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (buf_.size() >= bound_) return;
  buf_.append(bytes.substr(0, bound_ - buf_.size()));
}

std::string SafeBuf::text() {
  std::lock_guard lock(mu_);
  return buf_;
}

base::Error runHidden(std::chrono::milliseconds limit, const std::vector<std::string>& programAndArgs) {
  if (programAndArgs.empty()) return base::fail("empty");
  Command c;
  c.program = programAndArgs[0];
  c.args.assign(programAndArgs.begin() + 1, programAndArgs.end());
  // Only the error matters: keep just enough output to drain the pipe cheaply.
  c.outputBound = 0;
  return outputWithin(limit, c).err;
}

}  // namespace os
