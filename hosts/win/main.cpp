// Entry point of Кварнел.exe: the role comes from the command line.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "hosts/win/roles.h"
#include "os/win/utf.h"
#include "program/entry.h"

namespace {

// Before any other code of the process: a DLL loaded by name (delayed imports, LoadLibrary) comes
// from System32 only, never from the folder the executable was started from.
__attribute__((constructor(101))) void systemDllsOnly() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(os::win::narrow(argv[i]));
  LocalFree(argv);
  kvexe::fillRoles();
  return program::runEntry(args);
}
