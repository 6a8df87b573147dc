#pragma once
// What the removal of the program asks of the system beside the installer's calls: its entry in
// the list of installed programs, whether this process runs elevated and an elevated start that
// gives back the exit code, the policy rules, the filters and the sublayer of the traffic block,
// the Run value, and the removal of the running executable's folder once the process has exited.
// Windows only; the Linux build answers "unsupported".
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace os {

// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\<key>, 64-bit view.
struct UninstallEntry {
  std::string displayName, displayVersion, displayIcon, installLocation;
  std::string uninstallString, quietUninstallString;
  uint32_t estimatedSizeKiB = 0;
};
// Creates or opens the key and writes every value (NoModify and NoRepair 1); the first failure
// is returned after all were attempted.
base::Error writeUninstallEntry(const std::string& key, const UninstallEntry& e);
// True when the key was there and is gone now, false when there was none.
base::Result<bool> deleteUninstallEntry(const std::string& key);

// Whether this process's token is elevated.
bool processElevated();
// As runElevated ("runas", waits up to LIMIT), but gives the exit code; an error when the start
// was refused or failed, or the process still ran at the limit.
base::Result<uint32_t> runElevatedCode(const std::string& file, const std::string& parameters,
                                       std::chrono::milliseconds limit);

struct PolicyRemoval {
  int removed = 0;      // rule keys of ours deleted
  base::Error err;      // the first deletion that failed
};
// Deletes every "Kvarnel-" rule of the DNS client's policy table.
PolicyRemoval removePolicyRules();

struct FilterRemoval {
  int filters = 0;        // filters of our sublayer deleted, both outbound layers
  bool subLayer = false;  // the sublayer was there and is deleted
  // The engine does not answer: our filters and sublayer are not persistent objects, so none
  // exist while the base filtering engine is down.
  bool engineDown = false;
  std::string engineErr;
};
// Opens the filtering engine, deletes every filter in our sublayer, then the sublayer. An engine
// that refuses access is an error; one that does not answer is engineDown.
base::Result<FilterRemoval> removeTrafficFilters();

// WintunDeleteDriver of the library at DLLPATH: the adapter driver leaves the driver store unless
// another program's adapter still uses it. False when there is no such library or entry.
base::Result<bool> deleteWintunDriver(const std::string& dllPath);

// HKEY_CURRENT_USER's Run value NAME: true when it was there and is gone.
base::Result<bool> removeRunValue(const std::string& name);

// Removes DIR, which holds this process's executable, once this process has exited: a hidden
// cmd.exe of the system directory waits for the end of a pipe this process holds to its death
// (and so does a parent process running from DIR, which waits for this one), then removes the
// folder (tries a second apart while the image is released). An error when the path cannot go
// into its command line or the helper does not start.
base::Error removeDirAfterExit(const std::string& dir);
// Marks PATH (a file, or a folder that is empty by then) for deletion at the next restart.
base::Error removeAtRestart(const std::string& path);

// The sum of the sizes of the files in DIR and below it.
uint64_t treeBytes(const std::string& dir);

}  // namespace os
