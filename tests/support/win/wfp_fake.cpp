#include "tests/support/win/wfp_fake.h"

#include <cstdio>
#include <cstring>

namespace testing_support {
namespace {

HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5150);
HANDLE const kEnum = reinterpret_cast<HANDLE>(0x7e57);

std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

bool zero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i]) return false;
  }
  return true;
}

WfpFake* st = nullptr;

void note(const std::string& line) {
  if (st->onCall) st->onCall(line);
}

void call(const std::string& what) {
  st->calls.push_back(what);
  note(what);
}

void fault(const std::string& what) {
  st->faults.push_back(what);
  note("fault " + what);
}

// Outside a transaction, every watched filter must be in force.
void checkGap() {
  if (st->inTransaction) return;
  for (auto& w : st->watched) {
    bool found = false;
    for (auto& [id, f] : st->present) found = found || describe(f) == w;
    if (!found) st->gapSeen = true;
  }
}

bool isName(const wchar_t* p) { return p && std::wcscmp(p, L"Кварнел") == 0; }

DWORD WINAPI fakeOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* id, const FWPM_SESSION0* s,
                      HANDLE* out) {
  call("open");
  if (server) fault("open: server name");
  if (authn != 10) fault("open: authentication service");
  if (id) fault("open: identity");
  if (!s || !out) {
    fault("open: no session or handle");
    return 87;
  }
  if (!zero(&s->sessionKey, sizeof s->sessionKey)) fault("session: key");
  if (!isName(s->displayData.name)) fault("session: name");
  if (s->displayData.description) fault("session: description");
  if (s->flags) fault("session: flags (a dynamic session would drop the filters with the handle)");
  if (s->txnWaitTimeoutInMSec || s->processId || s->sid || s->username || s->kernelMode) fault("session: rest");
  if (st->openResult) return st->openResult;
  *out = kEngine;
  return 0;
}

DWORD WINAPI fakeClose(HANDLE h) {
  call("close");
  if (h != kEngine) fault("close: handle");
  return 0;
}

DWORD WINAPI fakeSubLayer(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR sd) {
  call("sublayer");
  if (h != kEngine) fault("sublayer: handle");
  if (sd) fault("sublayer: security descriptor");
  if (guidText(s->subLayerKey) != "B7E1A014-6C0D-4E21-8B5A-7109C4E21844") fault("sublayer: key");
  if (!isName(s->displayData.name) || s->displayData.description) fault("sublayer: display data");
  if (s->flags || s->providerKey || s->providerData.size || s->providerData.data) fault("sublayer: flags/provider");
  if (s->weight != 0xFFFF) fault("sublayer: weight");
  return st->subLayerResult;
}

std::string valueText(const FWP_CONDITION_VALUE0& v) {
  char b[96];
  switch (v.type) {
    case FWP_UINT8:
      return std::to_string(v.uint8);
    case FWP_UINT16:
      return std::to_string(v.uint16);
    case FWP_V4_ADDR_MASK:
      std::snprintf(b, sizeof b, "%08lx/%08lx", static_cast<unsigned long>(v.v4AddrMask->addr),
                    static_cast<unsigned long>(v.v4AddrMask->mask));
      return b;
    case FWP_V6_ADDR_MASK: {
      std::string s;
      for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x", v.v6AddrMask->addr[i]);
        s += b;
      }
      return s + "/" + std::to_string(v.v6AddrMask->prefixLength);
    }
    default:
      return "?";
  }
}

std::string fieldName(const GUID& g) {
  std::string t = guidText(g);
  if (t == "B235AE9A-1D64-49B8-A44C-5FF3D9095045") return "remote";
  if (t == "D9EE00DE-C1EF-4617-BFE3-FFD8F5A08957") return "local";
  if (t == "3971EF2B-623E-4F9A-8CB1-6E79B806B9A7") return "protocol";
  if (t == "C35A604D-D22B-4E1A-91B4-68F674EE674B") return "port";
  return t;
}

DWORD WINAPI fakeAdd(HANDLE h, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  st->calls.push_back("add");
  if (h != kEngine) fault("add: handle");
  if (sd) fault("add: security descriptor");
  if (!id) fault("add: no id out");
  if (!zero(&f->filterKey, sizeof f->filterKey)) fault("filter: key");
  if (!isName(f->displayData.name) || f->displayData.description) fault("filter: display data");
  if (f->flags || f->providerKey || f->providerData.size || f->providerData.data) fault("filter: flags/provider");
  if (guidText(f->subLayerKey) != "B7E1A014-6C0D-4E21-8B5A-7109C4E21844") fault("filter: sublayer");
  if (f->weight.type != FWP_UINT8) fault("filter: weight type");
  if (!zero(&f->action.filterType, sizeof(GUID))) fault("filter: action GUID");
  if (f->rawContext || f->reserved || f->filterId) fault("filter: context/reserved/id");
  if (!zero(&f->effectiveWeight, sizeof f->effectiveWeight)) fault("filter: effective weight");
  WfpFake::Filter s;
  std::string layer = guidText(f->layerKey);
  s.layer = layer == "09E61AEA-D214-46E2-9B21-B26B0B2F28C8"   ? "v4"
            : layer == "E1735BDE-013F-4655-B351-A49E15762DF0" ? "v6"
                                                               : layer;
  s.weight = f->weight.uint8;
  s.action = f->action.type;
  if (f->numFilterConditions && !f->filterCondition) fault("filter: conditions missing");
  for (UINT32 i = 0; i < f->numFilterConditions && f->filterCondition; ++i) {
    const auto& c = f->filterCondition[i];
    s.conds.push_back({fieldName(c.fieldKey), c.matchType, c.conditionValue.type, valueText(c.conditionValue)});
  }
  st->added.push_back(s);
  note("add " + describe(s));
  DWORD r = st->addCount < st->addResults.size() ? st->addResults[st->addCount] : 0;
  ++st->addCount;
  if (r == 0 && id) {
    *id = st->nextId++;
    if (st->inTransaction) st->pendingAdd[*id] = s;
    else st->present[*id] = s;
  }
  checkGap();
  return r;
}

DWORD WINAPI fakeDelete(HANDLE h, UINT64 id) {
  if (h != kEngine) fault("delete: handle");
  st->deleted.push_back(id);
  note("delete " + std::to_string(id));
  if (st->deleteResult) return st->deleteResult;
  if (st->inTransaction) st->pendingDelete.push_back(id);
  else st->present.erase(id);
  checkGap();
  return 0;
}

DWORD WINAPI fakeBegin(HANDLE h, UINT32 flags) {
  call("begin");
  if (h != kEngine) fault("begin: handle");
  if (flags) fault("begin: flags");
  if (st->inTransaction) fault("begin: inside a transaction");
  if (st->beginResult) return st->beginResult;
  st->inTransaction = true;
  return 0;
}

void endTransaction(bool apply) {
  if (apply) {
    for (UINT64 id : st->pendingDelete) st->present.erase(id);
    for (auto& [id, f] : st->pendingAdd) st->present[id] = f;
  }
  st->pendingAdd.clear();
  st->pendingDelete.clear();
  st->inTransaction = false;
  checkGap();
}

DWORD WINAPI fakeCommit(HANDLE h) {
  call("commit");
  if (h != kEngine) fault("commit: handle");
  if (!st->inTransaction) return 0x8032000D;  // FWP_E_NO_TXN_IN_PROGRESS
  DWORD r = st->commitCount < st->commitResults.size() ? st->commitResults[st->commitCount] : 0;
  ++st->commitCount;
  endTransaction(r == 0);
  return r;
}

DWORD WINAPI fakeAbort(HANDLE h) {
  call("abort");
  if (h != kEngine) fault("abort: handle");
  if (!st->inTransaction) return 0x8032000D;
  endTransaction(false);
  return 0;
}

DWORD WINAPI fakeCreateEnum(HANDLE h, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* e) {
  if (h != kEngine) fault("enum: handle");
  std::string layer = guidText(t->layerKey);
  call("enum " + std::string(layer == "09E61AEA-D214-46E2-9B21-B26B0B2F28C8"   ? "v4"
                                            : layer == "E1735BDE-013F-4655-B351-A49E15762DF0" ? "v6"
                                                                                               : layer));
  if (t->providerKey || t->enumType != FWP_FILTER_ENUM_FULLY_CONTAINED || t->flags || t->providerContextTemplate ||
      t->numFilterConditions || t->filterCondition || t->actionMask != 0xFFFFFFFF || t->calloutKey) {
    fault("enum: template");
  }
  if (st->createEnumResult) return st->createEnumResult;
  st->batches = st->calls.back() == "enum v4" ? &st->v4Batches : &st->v6Batches;
  st->batch = 0;
  *e = kEnum;
  return 0;
}

DWORD WINAPI fakeEnum(HANDLE h, HANDLE e, UINT32 n, FWPM_FILTER0*** entries, UINT32* got) {
  if (h != kEngine || e != kEnum) fault("enum: handles");
  if (n != 512) fault("enum: batch size");
  *entries = nullptr;
  *got = 0;
  if (!st->batches || st->batch >= st->batches->size()) return 0;
  auto& b = (*st->batches)[st->batch++];
  std::vector<FWPM_FILTER0> recs(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    recs[i].subLayerKey = b[i].subLayer;
    recs[i].filterId = b[i].id;
  }
  st->handedOut.push_back(std::move(recs));
  auto* ptrs = new FWPM_FILTER0*[b.size()];
  for (size_t i = 0; i < b.size(); ++i) ptrs[i] = &st->handedOut.back()[i];
  *entries = ptrs;
  *got = static_cast<UINT32>(b.size());
  ++st->outstanding;
  return 0;
}

DWORD WINAPI fakeDestroyEnum(HANDLE h, HANDLE e) {
  call("destroy");
  if (h != kEngine || e != kEnum) fault("destroy: handles");
  return 0;
}

void WINAPI fakeFree(void** p) {
  if (!p || !*p) {
    fault("free: nothing");
    return;
  }
  delete[] static_cast<FWPM_FILTER0**>(*p);
  *p = nullptr;
  --st->outstanding;
}

DWORD WINAPI fakeSubLayerDelete(HANDLE h, const GUID* key) {
  call("sublayer delete");
  if (h != kEngine) fault("sublayer delete: handle");
  if (!key || guidText(*key) != "B7E1A014-6C0D-4E21-8B5A-7109C4E21844") fault("sublayer delete: key");
  return st->subLayerDeleteResult;
}

}  // namespace

const GUID kOurSubLayer = {0xB7E1A014, 0x6C0D, 0x4E21, {0x8B, 0x5A, 0x71, 0x09, 0xC4, 0xE2, 0x18, 0x44}};

std::string describe(const WfpFake::Filter& f) {
  std::string s = f.layer + " w=" + std::to_string(f.weight) + (f.action == 0x1002 ? " permit" : f.action == 0x1001 ? " block" : " action?");
  for (auto& c : f.conds) s += " " + c.field + "=" + c.value;
  return s;
}

os::win::WfpApi WfpFake::api() {
  st = this;
  return {fakeOpen,  fakeClose,       fakeSubLayer, fakeAdd,   fakeDelete, fakeCreateEnum, fakeEnum,
          fakeDestroyEnum, fakeFree, fakeBegin,    fakeCommit, fakeAbort, fakeSubLayerDelete};
}

}  // namespace testing_support
