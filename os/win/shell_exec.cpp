#include "os/win/shell_exec.h"

#include <objbase.h>

#include <atomic>
#include <thread>

namespace os::win {

namespace {

std::atomic<ShellExecuteFn> replacement{nullptr};

}  // namespace

void setShellExecuteForTest(ShellExecuteFn fn) { replacement.store(fn); }

bool shellExecute(SHELLEXECUTEINFOW& sei) {
  sei.fMask |= SEE_MASK_NOASYNC;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (hr == RPC_E_CHANGED_MODE) {
    bool ok = false;
    DWORD err = 0;
    std::thread([&] {
      ok = shellExecute(sei);
      err = GetLastError();
    }).join();
    SetLastError(err);
    return ok;
  }
  ShellExecuteFn fn = replacement.load();
  bool ok = (fn ? fn : &ShellExecuteExW)(&sei) != FALSE;
  DWORD err = GetLastError();
  if (SUCCEEDED(hr)) CoUninitialize();  // S_FALSE too: every success is counted
  SetLastError(err);
  return ok;
}

}  // namespace os::win
