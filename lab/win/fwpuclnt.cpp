// fwpuclnt.dll for the lab: the filter engine's entry points over the relay, which keeps the
// sublayers and filters (they outlive the process, as WFP's do) and applies them as the nft table
// kvlwfp in the client namespace. The records are read here by their x64 layouts and sent field
// by field; what the lab cannot carry out is refused there with an error code and logged.
#include "client_win.h"

#include <fwpmu.h>

#include <cstdio>
#include <cstring>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kInvalidParameter = 0x80320035;  // FWP_E_INVALID_PARAMETER
constexpr DWORD kNullPointer = 0x8032001C;       // FWP_E_NULL_POINTER

struct Engine {
  kvl::Conn conn;
  std::mutex mu;
};

struct EnumHandle {
  std::vector<kvl::Message> entries;  // a snapshot taken when the handle was made
  size_t next = 0;
};

std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

GUID parseGuid(const std::string& s) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  if (std::sscanf(s.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &b[6], &b[7]) == 11) {
    g.Data1 = d1;
    g.Data2 = static_cast<unsigned short>(d2);
    g.Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  }
  return g;
}

std::string v6Text(const UINT8* a) {
  std::string s;
  char b[4];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(b, sizeof b, "%02x", a[i]);
    s += b;
  }
  return s;
}

// A value as text: numbers in decimal, an IPv4 address and mask as two numbers, an IPv6 address
// as 32 hex digits (with "/length" for a prefix). False when the pointer it needs is missing.
bool valueText(FWP_DATA_TYPE type, const FWP_CONDITION_VALUE0& v, std::string& out) {
  switch (type) {
    case FWP_EMPTY: out = ""; return true;
    case FWP_UINT8: out = std::to_string(v.uint8); return true;
    case FWP_UINT16: out = std::to_string(v.uint16); return true;
    case FWP_UINT32: out = std::to_string(v.uint32); return true;
    case FWP_UINT64:
      if (!v.uint64) return false;
      out = std::to_string(*v.uint64);
      return true;
    case FWP_BYTE_ARRAY16_TYPE:
      if (!v.byteArray16) return false;
      out = v6Text(v.byteArray16->byteArray16);
      return true;
    case FWP_V4_ADDR_MASK:
      if (!v.v4AddrMask) return false;
      out = std::to_string(v.v4AddrMask->addr) + "/" + std::to_string(v.v4AddrMask->mask);
      return true;
    case FWP_V6_ADDR_MASK:
      if (!v.v6AddrMask) return false;
      out = v6Text(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
      return true;
    default:
      out = "?";  // a type the lab does not read: the relay refuses it
      return true;
  }
}

std::string wtext(const wchar_t* w) { return w ? kvl::utf8(w) : std::string(); }

// The filter record as the relay takes it (see relay_fwp.cpp for the order).
DWORD describe(const FWPM_FILTER0& f, kvl::Message& m) {
  m.push_back(guidText(f.filterKey));
  if (!f.displayData.name) m.push_back("\x01");  // no name at all (the relay refuses it)
  else m.push_back(wtext(f.displayData.name));
  m.push_back(wtext(f.displayData.description));
  m.push_back(std::to_string(f.flags));
  m.push_back(f.providerKey ? guidText(*f.providerKey) : "");
  m.push_back(guidText(f.layerKey));
  m.push_back(guidText(f.subLayerKey));
  m.push_back(std::to_string(f.weight.type));
  std::string w;
  FWP_CONDITION_VALUE0 wv{};
  std::memcpy(&wv, &f.weight, sizeof f.weight);
  if (!valueText(f.weight.type, wv, w)) return kNullPointer;
  m.push_back(w);
  m.push_back(std::to_string(f.action.type));
  m.push_back(guidText(f.action.filterType));
  m.push_back(std::to_string(f.rawContext));
  if (f.numFilterConditions && !f.filterCondition) return kNullPointer;
  m.push_back(std::to_string(f.numFilterConditions));
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
    std::string v;
    if (!valueText(c.conditionValue.type, c.conditionValue, v)) return kNullPointer;
    m.push_back(guidText(c.fieldKey));
    m.push_back(std::to_string(c.matchType));
    m.push_back(std::to_string(c.conditionValue.type));
    m.push_back(v);
  }
  return 0;
}

DWORD ask(HANDLE h, const kvl::Message& req, kvl::Message& reply) {
  auto* e = static_cast<Engine*>(h);
  if (!e) return ERROR_INVALID_HANDLE;
  std::lock_guard g(e->mu);
  if (!e->conn.ask(req, reply) || reply.empty()) return RPC_S_SERVER_UNAVAILABLE;
  if (reply[0] == "ok") return 0;
  return kvl::replyCode(reply);
}

// One allocation per batch, freed whole by FwpmFreeMemory0. The first pass only measures.
struct Bump {
  BYTE* base = nullptr;
  size_t off = 0;
  void* take(size_t n, size_t align = 8) {
    off = (off + align - 1) & ~(align - 1);
    void* p = base ? base + off : nullptr;
    off += n;
    return p;
  }
  wchar_t* str(const std::string& s) {
    std::wstring w = kvl::wide(s);
    auto* p = static_cast<wchar_t*>(take((w.size() + 1) * sizeof(wchar_t), 2));
    if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    return p;
  }
};

UINT64 num(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

void hexBytes(const std::string& s, UINT8* out) {
  for (size_t i = 0; i < 16 && 2 * i + 1 < s.size(); ++i) out[i] = UINT8(std::stoul(s.substr(2 * i, 2), nullptr, 16));
}

// An enumerated entry: {id, effective weight, the record as describe() gives it}.
void fill(Bump& b, FWPM_FILTER0* f, const kvl::Message& e) {
  size_t i = 0;
  UINT64 id = num(e[i++]), eff = num(e[i++]);
  GUID key = parseGuid(e[i++]);
  std::string name = e[i++], desc = e[i++];
  UINT32 flags = UINT32(num(e[i++]));
  std::string provider = e[i++];
  GUID layer = parseGuid(e[i++]), sub = parseGuid(e[i++]);
  auto wtype = FWP_DATA_TYPE(num(e[i++]));
  std::string wval = e[i++];
  auto atype = FWP_ACTION_TYPE(num(e[i++]));
  GUID akey = parseGuid(e[i++]);
  UINT64 raw = num(e[i++]);
  UINT32 n = UINT32(num(e[i++]));
  wchar_t* wname = b.str(name);
  wchar_t* wdesc = desc.empty() ? nullptr : b.str(desc);
  GUID* prov = provider.empty() ? nullptr : static_cast<GUID*>(b.take(sizeof(GUID)));
  auto* effp = static_cast<UINT64*>(b.take(8));
  auto* w64 = wtype == FWP_UINT64 ? static_cast<UINT64*>(b.take(8)) : nullptr;
  auto* conds = n ? static_cast<FWPM_FILTER_CONDITION0*>(b.take(n * sizeof(FWPM_FILTER_CONDITION0))) : nullptr;
  for (UINT32 k = 0; k < n; ++k) {
    GUID field = parseGuid(e[i++]);
    auto match = FWP_MATCH_TYPE(num(e[i++]));
    auto type = FWP_DATA_TYPE(num(e[i++]));
    std::string v = e[i++];
    FWP_CONDITION_VALUE0 cv{};
    cv.type = type;
    switch (type) {
      case FWP_UINT8: cv.uint8 = UINT8(num(v)); break;
      case FWP_UINT16: cv.uint16 = UINT16(num(v)); break;
      case FWP_UINT32: cv.uint32 = UINT32(num(v)); break;
      case FWP_UINT64: {
        auto* p = static_cast<UINT64*>(b.take(8));
        if (p) *p = num(v);
        cv.uint64 = p;
        break;
      }
      case FWP_BYTE_ARRAY16_TYPE: {
        auto* p = static_cast<FWP_BYTE_ARRAY16*>(b.take(sizeof(FWP_BYTE_ARRAY16)));
        if (p) hexBytes(v, p->byteArray16);
        cv.byteArray16 = p;
        break;
      }
      case FWP_V4_ADDR_MASK: {
        auto* p = static_cast<FWP_V4_ADDR_AND_MASK*>(b.take(sizeof(FWP_V4_ADDR_AND_MASK)));
        if (p) {
          size_t slash = v.find('/');
          p->addr = UINT32(num(v.substr(0, slash)));
          p->mask = UINT32(num(v.substr(slash + 1)));
        }
        cv.v4AddrMask = p;
        break;
      }
      case FWP_V6_ADDR_MASK: {
        auto* p = static_cast<FWP_V6_ADDR_AND_MASK*>(b.take(sizeof(FWP_V6_ADDR_AND_MASK)));
        if (p) {
          hexBytes(v, p->addr);
          p->prefixLength = UINT8(num(v.substr(v.find('/') + 1)));
        }
        cv.v6AddrMask = p;
        break;
      }
      default: break;
    }
    if (conds) {
      conds[k].fieldKey = field;
      conds[k].matchType = match;
      conds[k].conditionValue = cv;
    }
  }
  if (!f) return;
  std::memset(f, 0, sizeof *f);
  f->filterKey = key;
  f->displayData.name = wname;
  f->displayData.description = wdesc;
  f->flags = flags;
  if (prov) *prov = parseGuid(provider);
  f->providerKey = prov;
  f->layerKey = layer;
  f->subLayerKey = sub;
  f->weight.type = wtype;
  if (wtype == FWP_UINT8) f->weight.uint8 = UINT8(num(wval));
  if (wtype == FWP_UINT64) {
    *w64 = num(wval);
    f->weight.uint64 = w64;
  }
  f->numFilterConditions = n;
  f->filterCondition = conds;
  f->action.type = atype;
  f->action.filterType = akey;
  f->rawContext = raw;
  f->filterId = id;
  *effp = eff;
  f->effectiveWeight.type = FWP_UINT64;
  f->effectiveWeight.uint64 = effp;
}

// The lab's switch for a slow first start (a virus scan holding a fresh executable, say): when
// C:\kvlab\hold-service-start holds a number of seconds, the first service process that loads
// this library (the service role loads it before it reaches the control manager) waits that
// long. The file is renamed to hold-service-start.used, so the next start is not held.
void holdFirstStart() {
  const wchar_t* cmd = GetCommandLineW();
  if (!cmd || !wcsstr(cmd, L"--service")) return;
  HANDLE f = CreateFileW(L"C:\\kvlab\\hold-service-start", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  char buf[16] = {};
  DWORD got = 0;
  ReadFile(f, buf, sizeof buf - 1, &got, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(L"C:\\kvlab\\hold-service-start", L"C:\\kvlab\\hold-service-start.used", MOVEFILE_REPLACE_EXISTING))
    return;  // another process took it
  long seconds = std::strtol(buf, nullptr, 10);
  if (seconds > 0) Sleep(DWORD(std::min(seconds, 600L)) * 1000);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) holdFirstStart();
  return TRUE;
}

EXPORT DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                    const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (!engineHandle) return kNullPointer;
  // Only the local engine, with the authentication the local engine takes.
  if (serverName || authIdentity || (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT))
    return ERROR_INVALID_PARAMETER;
  auto* e = new Engine;
  kvl::Message reply;
  kvl::Message req{"fwp-open", session ? std::to_string(session->flags) : "0",
                   session ? wtext(session->displayData.name) : "",
                   session ? std::to_string(session->txnWaitTimeoutInMSec) : "0"};
  if (!e->conn.open() || !e->conn.ask(req, reply) || reply.empty()) {
    delete e;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  if (reply[0] != "ok") {
    delete e;
    return kvl::replyCode(reply);
  }
  *engineHandle = e;
  return 0;
}

EXPORT DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  auto* e = static_cast<Engine*>(engineHandle);
  if (!e) return ERROR_INVALID_HANDLE;
  kvl::Message reply;
  e->conn.ask({"close"}, reply);
  e->conn.close();
  delete e;
  return 0;
}

EXPORT DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR sd) {
  if (!s) return kNullPointer;
  kvl::Message reply;
  return ask(engineHandle,
             {"sublayer-add", guidText(s->subLayerKey), s->displayData.name ? wtext(s->displayData.name) : "\x01",
              std::to_string(s->flags), s->providerKey ? guidText(*s->providerKey) : "", std::to_string(s->weight),
              sd ? "sd" : ""},
             reply);
}

EXPORT DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (!key) return kNullPointer;
  kvl::Message reply;
  return ask(engineHandle, {"sublayer-del", guidText(*key)}, reply);
}

EXPORT DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  if (!filter) return kNullPointer;
  kvl::Message req{"filter-add", sd ? "sd" : ""};
  if (DWORD r = describe(*filter, req)) return r;
  kvl::Message reply;
  DWORD r = ask(engineHandle, req, reply);
  if (r == 0 && id && reply.size() >= 2) *id = num(reply[1]);
  return r;
}

EXPORT DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  kvl::Message reply;
  return ask(engineHandle, {"filter-del", std::to_string(id)}, reply);
}

EXPORT DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* enumHandle) {
  if (!enumHandle) return kNullPointer;
  kvl::Message req{"filter-enum"};
  if (t) {
    req.push_back(t->providerKey ? guidText(*t->providerKey) : "");
    req.push_back(guidText(t->layerKey));
    req.push_back(std::to_string(t->enumType));
    req.push_back(std::to_string(t->flags));
    req.push_back(t->providerContextTemplate ? "pct" : "");
    req.push_back(std::to_string(t->numFilterConditions));
    req.push_back(std::to_string(t->actionMask));
    req.push_back(t->calloutKey ? guidText(*t->calloutKey) : "");
  }
  kvl::Message reply;
  if (DWORD r = ask(engineHandle, req, reply)) return r;
  auto* h = new EnumHandle;
  // {"ok", count, then per entry: its item count and its items}
  size_t i = 2, n = reply.size() >= 2 ? size_t(num(reply[1])) : 0;
  for (size_t k = 0; k < n && i < reply.size(); ++k) {
    size_t items = size_t(num(reply[i++]));
    if (i + items > reply.size()) break;
    h->entries.emplace_back(reply.begin() + long(i), reply.begin() + long(i + items));
    i += items;
  }
  *enumHandle = h;
  return 0;
}

EXPORT DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                    FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  auto* h = static_cast<EnumHandle*>(enumHandle);
  if (!engineHandle || !h) return ERROR_INVALID_HANDLE;
  if (!entries || !numEntriesReturned) return kNullPointer;
  *entries = nullptr;
  *numEntriesReturned = 0;
  size_t n = std::min<size_t>(numEntriesRequested, h->entries.size() - h->next);
  if (n == 0) return 0;
  Bump measure;
  measure.take(n * sizeof(FWPM_FILTER0*));
  for (size_t k = 0; k < n; ++k) {
    measure.take(sizeof(FWPM_FILTER0));
    fill(measure, nullptr, h->entries[h->next + k]);
  }
  auto* mem = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, measure.off + 16));
  if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
  Bump b{mem, 0};
  auto** list = static_cast<FWPM_FILTER0**>(b.take(n * sizeof(FWPM_FILTER0*)));
  for (size_t k = 0; k < n; ++k) {
    list[k] = static_cast<FWPM_FILTER0*>(b.take(sizeof(FWPM_FILTER0)));
    fill(b, list[k], h->entries[h->next + k]);
  }
  h->next += n;
  *entries = list;
  *numEntriesReturned = UINT32(n);
  return 0;
}

EXPORT DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  if (!engineHandle || !enumHandle) return ERROR_INVALID_HANDLE;
  delete static_cast<EnumHandle*>(enumHandle);
  return 0;
}

EXPORT void WINAPI FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
}

EXPORT DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  kvl::Message reply;
  return ask(engineHandle, {"txn-begin", std::to_string(flags)}, reply);
}

EXPORT DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  kvl::Message reply;
  return ask(engineHandle, {"txn-commit"}, reply);
}

EXPORT DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  kvl::Message reply;
  return ask(engineHandle, {"txn-abort"}, reply);
}
