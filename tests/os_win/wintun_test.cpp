// The Wintun device over a stand-in wintun.dll with the same exports: loading errors, the
// adapter's creation parameters, ring reads in batches at an offset, writes, a full ring, close
// unblocking a read, and the end of the adapter.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "os/win/wintun.h"

namespace {

using namespace std::chrono_literals;

struct FakeWintunState {
  int adapters, sessions, unreleased, unsent;
  int guidWasNull;
  DWORD capacity;
  wchar_t name[64], type[64];
};

struct Fake {
  void (*inject)(const BYTE*, DWORD);
  DWORD (*takeSent)(BYTE*, DWORD);
  void (*control)(int, int);
  void (*state)(FakeWintunState*);
  void (*setLuid)(ULONG64);
  static Fake get() {
    HMODULE m = GetModuleHandleW(L"wintun.dll");
    EXPECT_TRUE(m) << "the stand-in is not loaded";
    Fake f{};
    f.inject = reinterpret_cast<decltype(f.inject)>(reinterpret_cast<void*>(GetProcAddress(m, "FakeWintunInject")));
    f.takeSent = reinterpret_cast<decltype(f.takeSent)>(reinterpret_cast<void*>(GetProcAddress(m, "FakeWintunTakeSent")));
    f.control = reinterpret_cast<decltype(f.control)>(reinterpret_cast<void*>(GetProcAddress(m, "FakeWintunControl")));
    f.state = reinterpret_cast<decltype(f.state)>(reinterpret_cast<void*>(GetProcAddress(m, "FakeWintunGetState")));
    f.setLuid = reinterpret_cast<decltype(f.setLuid)>(reinterpret_cast<void*>(GetProcAddress(m, "FakeWintunSetLuid")));
    return f;
  }
  FakeWintunState now() const {
    FakeWintunState s{};
    state(&s);
    return s;
  }
};

// An interface of this machine: its LUID and its friendly name (the alias) as the adapter list
// gives them.
struct Known {
  ULONG64 luid = 0;
  std::string alias;
};
Known someInterface() {
  ULONG size = 0;
  GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  std::vector<unsigned char> buf(size + 1024);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  size = static_cast<ULONG>(buf.size());
  Known k;
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != NO_ERROR) return k;
  for (auto* a = list; a; a = a->Next) {
    if (!a->FriendlyName || !a->FriendlyName[0]) continue;
    k.luid = a->Luid.Value;
    int n = WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, nullptr, 0, nullptr, nullptr);
    k.alias.resize(n > 0 ? n - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, k.alias.data(), n, nullptr, nullptr);
    return k;
  }
  return k;
}

std::wstring besideTest(const wchar_t* rel) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + rel;
}

TEST(Wintun, LoadingErrorsAreClear) {
  auto missing = os::win::loadWintun(besideTest(L"no-such-dir\\wintun.dll"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.message().rfind("wintun: missing wintun.dll", 0), 0u) << missing.err.message();

  auto partial = os::win::loadWintun(besideTest(L"partial\\wintun.dll"));
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.err.message(), "wintun: wintun.dll lacks WintunSendPacket");

  os::win::WintunOptions bad;
  bad.ringCapacity = 0x30000;  // not a power of two
  EXPECT_TRUE(os::win::openWintun(bad).err.is("wintun: ring capacity"));
}

TEST(Wintun, RingReadsWritesAndClose) {
  auto opened = os::win::openWintun();  // from the program's directory
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  auto& dev = *opened.value;
  Fake fake = Fake::get();
  auto st = fake.now();
  EXPECT_EQ(std::wstring(st.name), L"Ormesk");
  EXPECT_TRUE(st.guidWasNull) << "the driver picks the GUID";
  EXPECT_EQ(st.adapters, 1);
  EXPECT_EQ(st.sessions, 1);
  EXPECT_GE(st.capacity, 0x20000u);
  EXPECT_EQ(*dev.mtu(), 1280);
  EXPECT_EQ(dev.nextEvent(), os::TunEvent::Up);

  // Five packets waiting, a batch of three at offset 16, then the other two.
  for (int i = 0; i < 5; ++i) {
    std::vector<BYTE> p(60 + i, BYTE(0x45 + i));
    fake.inject(p.data(), DWORD(p.size()));
  }
  std::vector<std::vector<uint8_t>> store(3, std::vector<uint8_t>(200));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  size_t sizes[3];
  auto n = dev.read(bufs, sizes, 16);
  ASSERT_TRUE(n.ok()) << n.err.message();
  ASSERT_EQ(*n, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes[i], size_t(60 + i));
    EXPECT_EQ(store[i][16], 0x45 + i);
    EXPECT_EQ(store[i][16 + 59 + i], 0x45 + i);
  }
  n = dev.read(bufs, sizes, 16);
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(sizes[1], 64u);
  EXPECT_EQ(fake.now().unreleased, 0) << "every received packet is given back to the ring";

  // Writes: each packet from the offset on.
  std::vector<uint8_t> a(100, 1), b(30, 2);
  a[10] = 0x45;
  b[10] = 0x60;
  std::span<uint8_t> out[2] = {a, b};
  auto w = dev.write(out, 10);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 2);
  BYTE got[256];
  ASSERT_EQ(fake.takeSent(got, sizeof got), 90u);
  EXPECT_EQ(got[0], 0x45);
  ASSERT_EQ(fake.takeSent(got, sizeof got), 20u);
  EXPECT_EQ(got[0], 0x60);
  EXPECT_EQ(fake.now().unsent, 0);

  // A full ring drops, it does not fail the batch.
  fake.control(1, 0);
  w = dev.write(out, 10);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 0);
  fake.control(0, 0);

  // close ends a read that waits on the ring's event, and the adapter is released.
  auto pending = std::async(std::launch::async, [&] { return dev.read(bufs, sizes, 0); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "read returned on an empty ring";
  EXPECT_FALSE(dev.close());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "close did not unblock read";
  EXPECT_TRUE(pending.get().err.is("closed"));
  EXPECT_FALSE(dev.nextEvent().has_value());
  st = fake.now();
  EXPECT_EQ(st.sessions, 0);
  EXPECT_EQ(st.adapters, 0);
  EXPECT_FALSE(dev.close());
  EXPECT_TRUE(dev.write(out, 0).err.is("closed"));
}

// Windows may name the adapter otherwise than asked (an older "Ormesk" still there makes this
// one "Ormesk 2"); netsh and the address watch need the name it has.
TEST(Wintun, TheNameIsTheAliasOfTheAdaptersLuid) {
  Known k = someInterface();
  ASSERT_FALSE(k.alias.empty()) << "no interface with a name here";
  ASSERT_NE(k.alias, "Ormesk");
  auto opened = os::win::openWintun();
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  auto& dev = *opened.value;
  Fake fake = Fake::get();
  EXPECT_EQ(std::wstring(fake.now().name), L"Ormesk") << "the name asked for";
  fake.setLuid(k.luid);
  auto name = dev.name();
  ASSERT_TRUE(name.ok()) << name.err.message();
  EXPECT_EQ(*name, k.alias);
  // A LUID that names no interface: an error, not the name that was asked for.
  fake.setLuid(0x00FFFFFF00000000ull);
  name = dev.name();
  EXPECT_EQ(name.err.message().rfind("wintun: adapter name: error ", 0), 0u) << base::text(name.err);
  EXPECT_FALSE(dev.close());
  EXPECT_TRUE(dev.name().err.is("closed"));
  fake.setLuid(0);
}

TEST(Wintun, AdapterGoingAwayEndsReads) {
  auto opened = os::win::openWintun();
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  Fake fake = Fake::get();
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> bufs[1] = {buf};
  size_t size[1];
  auto pending = std::async(std::launch::async, [&] { return opened.value->read(bufs, size, 0); });
  fake.control(0, 1);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "read kept waiting on a terminated ring";
  EXPECT_TRUE(pending.get().err.is("closed"));
  base::ignore(opened.value->close(), "teardown");
  fake.control(0, 0);
}

}  // namespace
