// A DLL planted beside the executable under the names of system DLLs: when it is loaded it leaves
// "loaded-<its file name>" in its own folder, so the test sees which copy the loader took.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  wchar_t* name = path + n;
  while (name > path && name[-1] != L'\\' && name[-1] != L'/') --name;
  wchar_t marker[MAX_PATH + 16];
  size_t dir = (size_t)(name - path), i = 0;
  for (; i < dir; ++i) marker[i] = path[i];
  const wchar_t* prefix = L"loaded-";
  for (const wchar_t* p = prefix; *p; ++p) marker[i++] = *p;
  for (const wchar_t* p = name; *p && i < MAX_PATH + 15; ++p) marker[i++] = *p;
  marker[i] = 0;
  HANDLE h = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}
