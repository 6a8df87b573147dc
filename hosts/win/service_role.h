#pragma once
// The service role of the executable.
namespace kvexe {
// Runs the service "Kvarnel" until the control manager stops it (or logs "svc.run err=%v" when
// the process was not started by it).
void runServiceRole();
}  // namespace kvexe
