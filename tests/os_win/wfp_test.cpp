// The WFP filter against a recording stand-in of fwpuclnt's entry points that checks every field
// of every record it is handed (Wine's WFP does not work: its engine never opens).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/win/wfp.h"

namespace {

using os::FilterAction;
using os::FilterCondition;
using os::FilterLayer;
using os::FilterRecord;
using Field = os::FilterCondition::Field;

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

// A condition as the stand-in saw it.
struct SeenCondition {
  std::string field;
  int match;
  int type;
  std::string value;
  bool operator==(const SeenCondition&) const = default;
};

struct SeenFilter {
  std::string layer;
  int weight;
  UINT32 action;
  std::vector<SeenCondition> conds;
};

struct Stage {
  DWORD openResult = 0;
  DWORD subLayerResult = 0;
  // Enumeration batches per layer (V4 first, then V6): the filters the stand-in holds.
  struct Stale {
    GUID subLayer;
    UINT64 id;
  };
  std::vector<std::vector<Stale>> v4Batches, v6Batches;
  std::vector<DWORD> addResults;  // per add, in order; 0 after the list
  DWORD createEnumResult = 0;

  std::vector<std::string> calls;
  std::vector<std::string> faults;  // fields that did not hold what they must
  std::vector<SeenFilter> added;
  std::vector<UINT64> deleted;
  UINT64 nextId = 100;
  size_t addCount = 0;
  // Enumeration state.
  const std::vector<std::vector<Stale>>* batches = nullptr;
  size_t batch = 0;
  std::vector<std::vector<FWPM_FILTER0>> handedOut;
  int outstanding = 0;  // batches handed out and not yet freed
};

Stage* st = nullptr;

void fault(const std::string& what) { st->faults.push_back(what); }

bool isName(const wchar_t* p) { return p && std::wcscmp(p, L"Кварнел") == 0; }

DWORD WINAPI fakeOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* id, const FWPM_SESSION0* s,
                      HANDLE* out) {
  st->calls.push_back("open");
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
  st->calls.push_back("close");
  if (h != kEngine) fault("close: handle");
  return 0;
}

DWORD WINAPI fakeSubLayer(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR sd) {
  st->calls.push_back("sublayer");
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
  SeenFilter s;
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
  DWORD r = st->addCount < st->addResults.size() ? st->addResults[st->addCount] : 0;
  ++st->addCount;
  if (r == 0 && id) *id = st->nextId++;
  return r;
}

DWORD WINAPI fakeDelete(HANDLE h, UINT64 id) {
  if (h != kEngine) fault("delete: handle");
  st->deleted.push_back(id);
  return 0;
}

DWORD WINAPI fakeCreateEnum(HANDLE h, const FWPM_FILTER_ENUM_TEMPLATE0* t, HANDLE* e) {
  if (h != kEngine) fault("enum: handle");
  std::string layer = guidText(t->layerKey);
  st->calls.push_back("enum " + std::string(layer == "09E61AEA-D214-46E2-9B21-B26B0B2F28C8"   ? "v4"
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
  st->calls.push_back("destroy");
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

os::win::WfpApi fakeApi() {
  return {fakeOpen, fakeClose, fakeSubLayer, fakeAdd, fakeDelete, fakeCreateEnum, fakeEnum, fakeDestroyEnum, fakeFree};
}

class Wfp : public ::testing::Test {
 protected:
  void SetUp() override { st = &stage; }
  void TearDown() override {
    EXPECT_TRUE(stage.faults.empty()) << ::testing::PrintToString(stage.faults);
    EXPECT_EQ(stage.outstanding, 0) << "enumeration batches not freed";
    st = nullptr;
  }
  Stage stage;
};

const GUID kOurs = {0xB7E1A014, 0x6C0D, 0x4E21, {0x8B, 0x5A, 0x71, 0x09, 0xC4, 0xE2, 0x18, 0x44}};
const GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

FilterCondition v4(Field f, uint32_t addr, uint32_t mask) {
  FilterCondition c;
  c.field = f;
  c.v4Addr = addr;
  c.v4Mask = mask;
  return c;
}

FilterCondition num(Field f, uint16_t n) {
  FilterCondition c;
  c.field = f;
  c.number = n;
  return c;
}

// A plan with every kind of record the block uses.
std::vector<FilterRecord> plan() {
  FilterCondition v6;
  v6.field = Field::RemoteAddress;
  v6.v6Addr = {0x20};
  v6.v6PrefixLength = 3;
  return {
      {FilterLayer::OutboundV4, FilterAction::Block, 14, {v4(Field::RemoteAddress, 0xCB007100, 0xFFFFFF00)}},
      {FilterLayer::OutboundV4,
       FilterAction::Permit,
       15,
       {v4(Field::RemoteAddress, 0xCB007100, 0xFFFFFF00), v4(Field::LocalAddress, 0x0A600000, 0xFFFE0000)}},
      {FilterLayer::OutboundV6, FilterAction::Block, 14, {v6}},
      {FilterLayer::OutboundV4,
       FilterAction::Permit,
       15,
       {v4(Field::RemoteAddress, 0xC6336407, 0xFFFFFFFF), num(Field::Protocol, 17), num(Field::RemotePort, 443)}},
      {FilterLayer::OutboundV4, FilterAction::Block, 13, {num(Field::Protocol, 17), num(Field::RemotePort, 443)}},
  };
}

TEST_F(Wfp, OpeningAddsTheSublayerAndSweepsWhatAnEarlierRunLeft) {
  // Two batches on V4 (the enumeration is read until it runs dry), one on V6; only filters of
  // our sublayer are stale.
  stage.v4Batches = {{{kOurs, 7}, {kOther, 8}}, {{kOurs, 9}}};
  stage.v6Batches = {{{kOther, 10}, {kOurs, 11}}};
  stage.subLayerResult = os::win::kAlreadyExists;
  auto f = os::win::newWfpFilter(fakeApi());
  EXPECT_FALSE(f->isOpen());
  auto r = f->open();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(f->isOpen());
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{7, 9, 11}));
  EXPECT_EQ(stage.calls, (std::vector<std::string>{"open", "sublayer", "enum v4", "destroy", "enum v6", "destroy"}));
  // Open already: nothing is asked again.
  r = f->open();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(stage.calls.size(), 6u);
}

TEST_F(Wfp, OpeningFailures) {
  struct Case {
    DWORD open, sublayer;
    std::string err;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      // What Wine answers.
      {1764, 0, "engine open: 1764", {"open"}},
      // The engine is closed again, so that the next pass opens it anew.
      {0, 0x80320002, "sublayer add: 0x80320002", {"open", "sublayer", "close"}},
  };
  for (auto& c : cases) {
    stage.calls.clear();
    stage.openResult = c.open;
    stage.subLayerResult = c.sublayer;
    auto f = os::win::newWfpFilter(fakeApi());
    auto r = f->open();
    EXPECT_EQ(base::text(r.err), c.err);
    EXPECT_FALSE(f->isOpen());
    EXPECT_EQ(stage.calls, c.calls);
    auto applied = f->replace(plan());
    EXPECT_EQ(base::text(applied.err), "closed");
    EXPECT_EQ(stage.added.size(), 0u);
  }
  // A sweep that cannot enumerate does not keep the engine from opening.
  stage = Stage{};
  stage.createEnumResult = 5;
  auto f = os::win::newWfpFilter(fakeApi());
  auto r = f->open();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(f->isOpen());
}

TEST_F(Wfp, EveryRecordFieldAsThePlanGivesIt) {
  auto f = os::win::newWfpFilter(fakeApi());
  ASSERT_TRUE(f->open().ok());
  auto applied = f->replace(plan());
  ASSERT_FALSE(applied.err) << applied.err.message();
  EXPECT_EQ(applied.held, 5);
  ASSERT_EQ(stage.added.size(), 5u);
  auto eq = [](std::string field, int type, std::string value) { return SeenCondition{field, 0, type, value}; };
  struct Want {
    std::string layer;
    int weight;
    UINT32 action;
    std::vector<SeenCondition> conds;
  };
  std::vector<Want> want = {
      {"v4", 14, 0x1001, {eq("remote", 0x100, "cb007100/ffffff00")}},
      {"v4", 15, 0x1002, {eq("remote", 0x100, "cb007100/ffffff00"), eq("local", 0x100, "0a600000/fffe0000")}},
      {"v6", 14, 0x1001, {eq("remote", 0x101, "20000000000000000000000000000000/3")}},
      {"v4", 15, 0x1002, {eq("remote", 0x100, "c6336407/ffffffff"), eq("protocol", 1, "17"), eq("port", 2, "443")}},
      {"v4", 13, 0x1001, {eq("protocol", 1, "17"), eq("port", 2, "443")}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(stage.added[i].layer, want[i].layer) << i;
    EXPECT_EQ(stage.added[i].weight, want[i].weight) << i;
    EXPECT_EQ(stage.added[i].action, want[i].action) << i;
    EXPECT_EQ(stage.added[i].conds, want[i].conds) << i;
  }
  // A new plan first removes every filter this process holds, in the order they were added.
  stage.deleted.clear();
  applied = f->replace({plan()[4]});
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{100, 101, 102, 103, 104}));
  EXPECT_EQ(applied.held, 1);
  // Close removes what is held and closes the engine; the sublayer stays.
  stage.deleted.clear();
  f->close();
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{105}));
  EXPECT_EQ(stage.calls.back(), "close");
  EXPECT_FALSE(f->isOpen());
}

TEST_F(Wfp, FailedAndBrokenRecordsAreSkippedAndTheFirstFailureReported) {
  auto f = os::win::newWfpFilter(fakeApi());
  ASSERT_TRUE(f->open().ok());
  auto p = plan();
  // A mask that is no prefix never reaches the platform.
  p.insert(p.begin() + 1, {FilterLayer::OutboundV4, FilterAction::Block, 14, {v4(Field::RemoteAddress, 0, 0xFF00FF00)}});
  stage.addResults = {0, 0x80320014, 0x80320015};
  auto applied = f->replace(p);
  EXPECT_EQ(base::text(applied.err), "filter");
  EXPECT_EQ(applied.code, 0);
  EXPECT_EQ(stage.added.size(), 5u);
  EXPECT_EQ(applied.held, 3);
  // Without the broken record the platform's failure is the first one, with its code.
  stage.addResults = {0, 0x80320014, 0x80320015};
  stage.addCount = 0;
  applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "filter add: 0x80320014");
  EXPECT_EQ(applied.code, 0x80320014);
  EXPECT_EQ(applied.held, 3);
}

TEST(WfpSystem, TheSystemLibraryLoadsAndWinesEngineRefusesCleanly) {
  // Every entry point is found; opening must fail as an error, not as a crash, where the engine
  // is not there (Wine), and a closed filter adds nothing.
  auto api = os::win::loadWfpApi();
  ASSERT_TRUE(api.ok()) << api.err.message();
  auto f = os::newSystemTrafficFilter();
  auto r = f->open();
  if (r.ok()) GTEST_SKIP() << "a real filtering engine: not for a test machine";
  EXPECT_EQ(r.err.message().rfind("engine open: ", 0), 0u) << r.err.message();
  EXPECT_FALSE(f->isOpen());
  EXPECT_EQ(base::text(f->replace({}).err), "closed");
}

}  // namespace
