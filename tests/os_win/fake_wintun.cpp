// A stand-in wintun.dll with the same exports, for running the adapter's ring logic under Wine:
// packets the test injects come out of WintunReceivePacket, packets sent are kept for the test.
// Built twice: whole, and (FAKE_PARTIAL) without WintunSendPacket.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {
std::mutex mu;
std::deque<std::vector<BYTE>> inbound;   // waiting for WintunReceivePacket
std::vector<BYTE*> handedOut;            // received, not yet released
std::deque<std::vector<BYTE>> sent;      // WintunSendPacket'ed
std::vector<BYTE*> allocated;            // allocated, not yet sent
HANDLE readEvent = nullptr;
bool ringFull = false, terminated = false;
int adapters = 0, sessions = 0;
std::wstring lastName, lastType;
bool lastGuidNull = false;
DWORD lastCapacity = 0;
ULONG64 luid = 0;  // what WintunGetAdapterLUID hands out
int marker;  // the adapter and session handles point here
}  // namespace

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type, const GUID* guid) {
  std::lock_guard l(mu);
  lastName = name;
  lastType = type;
  lastGuidNull = guid == nullptr;
  ++adapters;
  return &marker;
}
EXPORT void* WINAPI WintunOpenAdapter(const wchar_t*) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}
EXPORT void WINAPI WintunCloseAdapter(void*) {
  std::lock_guard l(mu);
  --adapters;
}
EXPORT void WINAPI WintunGetAdapterLUID(void*, void* out) {
  std::lock_guard l(mu);
  std::memcpy(out, &luid, 8);
}
EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x000e0001; }
EXPORT void WINAPI WintunSetLogger(void*) {}
EXPORT void* WINAPI WintunStartSession(void*, DWORD capacity) {
  std::lock_guard l(mu);
  lastCapacity = capacity;
  ++sessions;
  terminated = false;
  if (!readEvent) readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return &marker;
}
EXPORT void WINAPI WintunEndSession(void*) {
  std::lock_guard l(mu);
  --sessions;
}
EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void*) { return readEvent; }
EXPORT BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
  std::lock_guard l(mu);
  if (terminated) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (inbound.empty()) {
    ResetEvent(readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto& p = inbound.front();
  BYTE* out = new BYTE[p.size()];
  std::memcpy(out, p.data(), p.size());
  *size = DWORD(p.size());
  inbound.pop_front();
  handedOut.push_back(out);
  return out;
}
EXPORT void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  std::lock_guard l(mu);
  for (size_t i = 0; i < handedOut.size(); ++i) {
    if (handedOut[i] == packet) {
      delete[] handedOut[i];
      handedOut.erase(handedOut.begin() + long(i));
      return;
    }
  }
}
EXPORT BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  std::lock_guard l(mu);
  if (terminated || ringFull) {
    SetLastError(terminated ? ERROR_HANDLE_EOF : ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // The size travels in front of the packet.
  BYTE* raw = new BYTE[size + 8];
  std::memcpy(raw, &size, 4);
  allocated.push_back(raw + 8);
  return raw + 8;
}
#ifndef FAKE_PARTIAL
EXPORT void WINAPI WintunSendPacket(void*, const BYTE* packet) {
  std::lock_guard l(mu);
  for (size_t i = 0; i < allocated.size(); ++i) {
    if (allocated[i] == packet) {
      DWORD size;
      std::memcpy(&size, packet - 8, 4);
      sent.emplace_back(packet, packet + size);
      delete[] (packet - 8);
      allocated.erase(allocated.begin() + long(i));
      return;
    }
  }
}
#endif

// Test controls.
EXPORT void FakeWintunInject(const BYTE* p, DWORD size) {
  std::lock_guard l(mu);
  inbound.emplace_back(p, p + size);
  SetEvent(readEvent);
}
EXPORT DWORD FakeWintunTakeSent(BYTE* out, DWORD cap) {
  std::lock_guard l(mu);
  if (sent.empty()) return 0;
  auto p = std::move(sent.front());
  sent.pop_front();
  DWORD n = DWORD(std::min<size_t>(cap, p.size()));
  std::memcpy(out, p.data(), n);
  return n;
}
EXPORT void FakeWintunControl(int ringIsFull, int terminate) {
  std::lock_guard l(mu);
  ringFull = ringIsFull != 0;
  terminated = terminate != 0;
  if (terminated) SetEvent(readEvent);
}
EXPORT void FakeWintunSetLuid(ULONG64 value) {
  std::lock_guard l(mu);
  luid = value;
}
struct FakeWintunState {
  int adapters, sessions, unreleased, unsent;
  int guidWasNull;
  DWORD capacity;
  wchar_t name[64], type[64];
};
EXPORT void FakeWintunGetState(FakeWintunState* s) {
  std::lock_guard l(mu);
  s->adapters = adapters;
  s->sessions = sessions;
  s->unreleased = int(handedOut.size());
  s->unsent = int(allocated.size());
  s->guidWasNull = lastGuidNull;
  s->capacity = lastCapacity;
  lstrcpynW(s->name, lastName.c_str(), 64);
  lstrcpynW(s->type, lastType.c_str(), 64);
}
