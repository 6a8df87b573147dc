#include "os/thread.h"

#include <windows.h>

#include <cstring>

void os::nameThisThread(const char* name) {
  // SetThreadDescription is Windows 10 1607 and later: looked up, so older systems just skip it.
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!fn) return;
  wchar_t wide[16];
  size_t i = 0;
  for (; i < 15 && name[i]; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  wide[i] = 0;
  fn(GetCurrentThread(), wide);
}
