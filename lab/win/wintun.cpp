// wintun.dll for the lab: the adapter driver's exports over the relay. An adapter is a Linux TUN
// of the same name in the client namespace, alive as long as its handle (its connection to the
// relay); a ring session is a second connection that carries the packets. The rings themselves
// are kept here with the driver's rules: a fixed capacity in bytes, packets taken and handed out
// in order, space coming back only in order of release, ERROR_NO_MORE_ITEMS when empty,
// ERROR_BUFFER_OVERFLOW when full, ERROR_HANDLE_EOF once the adapter is gone.
#include "client_win.h"

#include <iphlpapi.h>
#include <netioapi.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

using Logger = void(WINAPI*)(int level, DWORD64 timestamp, const wchar_t* message);
Logger logger = nullptr;

void say(int level, const std::wstring& text) {
  Logger l = logger;
  if (!l) return;
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  l(level, (DWORD64(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, text.c_str());
}

constexpr DWORD kMinCapacity = 0x20000, kMaxCapacity = 0x4000000;
constexpr DWORD kMaxPacket = 0xFFFF;

struct Adapter {
  std::wstring name;
  kvl::Conn ctl;
  bool created = false;
};

// One ring: packet space is the 4-byte size and the packet, rounded up to 4, as the driver's.
struct Ring {
  enum State { Queued, Out, Done };
  struct Pkt {
    size_t off;  // ring position of the size word
    DWORD size;
    State state;
  };
  std::vector<BYTE> mem;  // capacity plus room for a packet that runs past the end
  size_t cap = 0, tail = 0, used = 0;
  std::deque<Pkt> pkts;

  void init(size_t capacity) {
    cap = capacity;
    mem.assign(capacity + kMaxPacket + 8, 0);
  }
  static size_t need(DWORD size) { return (size_t(size) + 4 + 3) & ~size_t(3); }
  BYTE* reserve(DWORD size, State st) {
    size_t n = need(size);
    if (n > cap - used) return nullptr;
    Pkt p{tail, size, st};
    std::memcpy(&mem[tail], &size, 4);
    tail = (tail + n) % cap;
    used += n;
    pkts.push_back(p);
    return &mem[p.off + 4];
  }
  // Releases come mostly from the front, sends mostly at the back.
  Pkt* find(const BYTE* data, bool fromBack) {
    if (fromBack) {
      for (auto it = pkts.rbegin(); it != pkts.rend(); ++it)
        if (&mem[it->off + 4] == data) return &*it;
      return nullptr;
    }
    for (auto& p : pkts)
      if (&mem[p.off + 4] == data) return &p;
    return nullptr;
  }
  // Frees the front packets that are done with.
  void reclaim() {
    while (!pkts.empty() && pkts.front().state == Done) {
      used -= need(pkts.front().size);
      pkts.pop_front();
    }
  }
};

struct Session {
  Adapter* adapter = nullptr;
  kvl::Conn data;
  HANDLE readEvent = nullptr;
  std::mutex mu;
  std::condition_variable sendable;
  Ring rx, tx;
  bool eof = false, stopping = false;
  DWORD dropped = 0;
  std::thread reader, writer;

  void readLoop() {
    std::vector<char> buf(kMaxPacket);
    for (;;) {
      unsigned char h[2];
      if (!data.recvAll(reinterpret_cast<char*>(h), 2)) break;
      DWORD len = (DWORD(h[0]) << 8) | h[1];
      if (len && !data.recvAll(buf.data(), len)) break;
      if (!len) continue;
      std::lock_guard g(mu);
      BYTE* p = rx.reserve(len, Ring::Queued);
      // A full ring drops the packet, as the driver does.
      if (!p) {
        ++dropped;
        continue;
      }
      std::memcpy(p, buf.data(), len);
      SetEvent(readEvent);
    }
    std::lock_guard g(mu);
    eof = true;
    SetEvent(readEvent);
    sendable.notify_all();
  }

  void writeLoop() {
    std::string batch;
    for (;;) {
      size_t n = 0;
      batch.clear();
      {
        std::unique_lock l(mu);
        sendable.wait(l, [&] { return stopping || eof || (!tx.pkts.empty() && tx.pkts.front().state == Ring::Queued); });
        if (stopping || eof) return;
        // The sent packets leave in the order they were allocated, up to the first not yet sent.
        for (auto& p : tx.pkts) {
          if (p.state != Ring::Queued || batch.size() > (256u << 10)) break;
          unsigned char h[2] = {BYTE(p.size >> 8), BYTE(p.size)};
          batch.append(reinterpret_cast<char*>(h), 2);
          batch.append(reinterpret_cast<char*>(&tx.mem[p.off + 4]), p.size);
          ++n;
        }
      }
      bool ok = data.sendAll(batch.data(), batch.size());
      std::lock_guard g(mu);
      for (size_t i = 0; i < n; ++i) tx.pkts[i].state = Ring::Done;
      tx.reclaim();
      if (!ok) {
        eof = true;
        SetEvent(readEvent);
        return;
      }
    }
  }
};

std::wstring lastErrorText(const kvl::Message& reply) {
  return reply.size() >= 3 ? kvl::wide(reply[2]) : std::wstring(L"the lab relay did not answer");
}

}  // namespace

EXPORT void WINAPI WintunSetLogger(Logger l) { logger = l; }

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requestedGuid) {
  (void)requestedGuid;  // the driver's choice of GUID has no Linux counterpart
  if (!name || !tunnelType || wcslen(name) >= 128 || wcslen(tunnelType) >= 128) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* a = new Adapter;
  a->name = name;
  a->created = true;
  kvl::Message reply;
  if (!a->ctl.open() || !a->ctl.ask({"adapter-create", kvl::utf8(name), kvl::utf8(tunnelType)}, reply) ||
      reply.empty() || reply[0] != "ok") {
    DWORD code = reply.empty() ? ERROR_CONNECTION_REFUSED : kvl::replyCode(reply);
    say(2, L"Failed to create adapter: " + lastErrorText(reply));
    delete a;
    SetLastError(code);
    return nullptr;
  }
  return a;
}

EXPORT void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* a = new Adapter;
  a->name = name;
  kvl::Message reply;
  if (!a->ctl.open() || !a->ctl.ask({"adapter-open", kvl::utf8(name)}, reply) || reply.empty() || reply[0] != "ok") {
    DWORD code = reply.empty() ? ERROR_CONNECTION_REFUSED : kvl::replyCode(reply);
    delete a;
    SetLastError(code);
    return nullptr;
  }
  return a;
}

// The adapter made here goes with its handle; the relay confirms the TUN is gone before this
// returns, so that nothing of it is left when the caller goes on.
EXPORT void WINAPI WintunCloseAdapter(void* handle) {
  auto* a = static_cast<Adapter*>(handle);
  if (!a) return;
  kvl::Message reply;
  a->ctl.ask({"close"}, reply);
  a->ctl.close();
  delete a;
}

EXPORT BOOL WINAPI WintunDeleteDriver() {
  kvl::Conn c;
  kvl::Message reply;
  if (!c.open() || !c.ask({"driver-delete"}, reply) || reply.empty()) {
    SetLastError(ERROR_CONNECTION_REFUSED);
    return FALSE;
  }
  if (reply[0] != "ok") {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

// The LUID the system gives the Linux interface, so that a lookup by LUID finds the same one.
EXPORT void WINAPI WintunGetAdapterLUID(void* handle, NET_LUID* luid) {
  auto* a = static_cast<Adapter*>(handle);
  luid->Value = 0;
  if (!a) return;
  if (ConvertInterfaceAliasToLuid(a->name.c_str(), luid) == NO_ERROR && luid->Value) return;
  ULONG size = 32768;
  std::vector<BYTE> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return;
  for (auto* p = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); p; p = p->Next) {
    if ((p->FriendlyName && a->name == p->FriendlyName) || (p->AdapterName && kvl::utf8(a->name) == p->AdapterName)) {
      *luid = p->Luid;
      return;
    }
  }
  say(1, L"No system interface named " + a->name);
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x000E0001; }  // 0.14.1

EXPORT void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  auto* a = static_cast<Adapter*>(handle);
  if (!a || capacity < kMinCapacity || capacity > kMaxCapacity || (capacity & (capacity - 1))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  s->adapter = a;
  kvl::Message reply;
  if (!s->data.open() || !s->data.ask({"session", kvl::utf8(a->name)}, reply) || reply.empty() || reply[0] != "ok") {
    DWORD code = reply.empty() ? ERROR_CONNECTION_REFUSED : kvl::replyCode(reply);
    say(2, L"Failed to start session: " + lastErrorText(reply));
    delete s;
    SetLastError(code);
    return nullptr;
  }
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->rx.init(capacity);
  s->tx.init(capacity);
  s->reader = std::thread([s] { s->readLoop(); });
  s->writer = std::thread([s] { s->writeLoop(); });
  return s;
}

EXPORT void WINAPI WintunEndSession(void* handle) {
  auto* s = static_cast<Session*>(handle);
  if (!s) return;
  {
    std::lock_guard g(s->mu);
    s->stopping = true;
    s->sendable.notify_all();
  }
  s->data.shutdownBoth();
  if (s->reader.joinable()) s->reader.join();
  if (s->writer.joinable()) s->writer.join();
  s->data.close();
  CloseHandle(s->readEvent);
  delete s;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  auto* s = static_cast<Session*>(handle);
  return s ? s->readEvent : nullptr;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  auto* s = static_cast<Session*>(handle);
  std::lock_guard g(s->mu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  for (auto& p : s->rx.pkts) {
    if (p.state != Ring::Queued) continue;
    p.state = Ring::Out;
    *size = p.size;
    return &s->rx.mem[p.off + 4];
  }
  ResetEvent(s->readEvent);
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* packet) {
  auto* s = static_cast<Session*>(handle);
  std::lock_guard g(s->mu);
  Ring::Pkt* p = s->rx.find(packet, false);
  if (!p || p->state != Ring::Out) return;
  p->state = Ring::Done;
  s->rx.reclaim();
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  auto* s = static_cast<Session*>(handle);
  std::lock_guard g(s->mu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size == 0 || size > kMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Allocated packets hold their place until they are sent: Out here means "being filled".
  BYTE* p = s->tx.reserve(size, Ring::Out);
  if (!p) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  return p;
}

EXPORT void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  auto* s = static_cast<Session*>(handle);
  std::lock_guard g(s->mu);
  Ring::Pkt* p = s->tx.find(packet, true);
  if (!p || p->state != Ring::Out) return;
  p->state = Ring::Queued;
  s->sendable.notify_all();
}
