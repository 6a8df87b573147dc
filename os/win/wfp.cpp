#include "os/win/wfp.h"

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace os::win {

// The records as the x64 platform lays them out: fwpuclnt reads them by these offsets.
static_assert(sizeof(void*) == 8, "the record layouts below are those of x64");
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16);
static_assert(sizeof(FWP_BYTE_BLOB) == 16 && offsetof(FWP_BYTE_BLOB, data) == 8);
static_assert(sizeof(FWP_VALUE0) == 16 && offsetof(FWP_VALUE0, uint8) == 8);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16 && offsetof(FWP_CONDITION_VALUE0, v4AddrMask) == 8);
static_assert(sizeof(FWP_V4_ADDR_AND_MASK) == 8 && offsetof(FWP_V4_ADDR_AND_MASK, mask) == 4);
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17 && offsetof(FWP_V6_ADDR_AND_MASK, prefixLength) == 16);
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(offsetof(FWPM_SESSION0, displayData) == 16 && offsetof(FWPM_SESSION0, flags) == 32 &&
              offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36 && offsetof(FWPM_SESSION0, processId) == 40 &&
              offsetof(FWPM_SESSION0, sid) == 48 && offsetof(FWPM_SESSION0, username) == 56 &&
              offsetof(FWPM_SESSION0, kernelMode) == 64);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, displayData) == 16 && offsetof(FWPM_SUBLAYER0, flags) == 32 &&
              offsetof(FWPM_SUBLAYER0, providerKey) == 40 && offsetof(FWPM_SUBLAYER0, providerData) == 48 &&
              offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(offsetof(FWPM_FILTER_CONDITION0, matchType) == 16 &&
              offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_ACTION0) == 20 && offsetof(FWPM_ACTION0, filterType) == 4);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, displayData) == 16 && offsetof(FWPM_FILTER0, flags) == 32 &&
              offsetof(FWPM_FILTER0, providerKey) == 40 && offsetof(FWPM_FILTER0, providerData) == 48 &&
              offsetof(FWPM_FILTER0, layerKey) == 64 && offsetof(FWPM_FILTER0, subLayerKey) == 80 &&
              offsetof(FWPM_FILTER0, weight) == 96 && offsetof(FWPM_FILTER0, numFilterConditions) == 112 &&
              offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128 &&
              offsetof(FWPM_FILTER0, rawContext) == 152 && offsetof(FWPM_FILTER0, reserved) == 168 &&
              offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184);
static_assert(sizeof(FWPM_FILTER_ENUM_TEMPLATE0) == 72);
static_assert(offsetof(FWPM_FILTER_ENUM_TEMPLATE0, layerKey) == 8 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, enumType) == 24 && offsetof(FWPM_FILTER_ENUM_TEMPLATE0, flags) == 28 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, providerContextTemplate) == 32 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, numFilterConditions) == 40 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, filterCondition) == 48 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, actionMask) == 56 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey) == 64);
// The numbers the platform gives these names.
static_assert(FWP_UINT8 == 1 && FWP_UINT16 == 2 && FWP_V4_ADDR_MASK == 0x100 && FWP_V6_ADDR_MASK == 0x101);
static_assert(FWP_MATCH_EQUAL == 0 && FWP_FILTER_ENUM_FULLY_CONTAINED == 0);
static_assert(FWP_ACTION_BLOCK == 0x1001 && FWP_ACTION_PERMIT == 0x1002);
static_assert(RPC_C_AUTHN_WINNT == 10);

const GUID kSubLayerKey = {0xB7E1A014, 0x6C0D, 0x4E21, {0x8B, 0x5A, 0x71, 0x09, 0xC4, 0xE2, 0x18, 0x44}};
const GUID kLayerOutboundV4 = {0x09E61AEA, 0xD214, 0x46E2, {0x9B, 0x21, 0xB2, 0x6B, 0x0B, 0x2F, 0x28, 0xC8}};
const GUID kLayerOutboundV6 = {0xE1735BDE, 0x013F, 0x4655, {0xB3, 0x51, 0xA4, 0x9E, 0x15, 0x76, 0x2D, 0xF0}};
const GUID kConditionRemoteAddress = {0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};
const GUID kConditionLocalAddress = {0xD9EE00DE, 0xC1EF, 0x4617, {0xBF, 0xE3, 0xFF, 0xD8, 0xF5, 0xA0, 0x89, 0x57}};
const GUID kConditionProtocol = {0x3971EF2B, 0x623E, 0x4F9A, {0x8C, 0xB1, 0x6E, 0x79, 0xB8, 0x06, 0xB9, 0xA7}};
const GUID kConditionRemotePort = {0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B}};

std::string wfpCode(DWORD code) {
  if (code < 0x80000000u) return std::to_string(code);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(code));
  return buf;
}

namespace {

// Only a prefix mask (leading ones) describes a range; anything else is a broken plan.
bool prefixMask(uint32_t m) { return (m | (m - 1)) == 0xFFFFFFFFu || m == 0; }

// The storage one filter record points into, alive for the add call.
struct BuiltFilter {
  FWPM_FILTER0 filter{};
  std::vector<FWPM_FILTER_CONDITION0> conds;
  std::vector<FWP_V4_ADDR_AND_MASK> v4;
  std::vector<FWP_V6_ADDR_AND_MASK> v6;
};

base::Error build(const FilterRecord& r, BuiltFilter& b) {
  bool v6 = r.layer == FilterLayer::OutboundV6;
  b.conds.resize(r.conditions.size());
  b.v4.reserve(r.conditions.size());
  b.v6.reserve(r.conditions.size());
  for (size_t i = 0; i < r.conditions.size(); ++i) {
    const FilterCondition& c = r.conditions[i];
    FWPM_FILTER_CONDITION0& w = b.conds[i];
    w.matchType = FWP_MATCH_EQUAL;
    switch (c.field) {
      case FilterCondition::Field::RemoteAddress:
      case FilterCondition::Field::LocalAddress:
        w.fieldKey = c.field == FilterCondition::Field::RemoteAddress ? kConditionRemoteAddress : kConditionLocalAddress;
        if (v6) {
          if (c.v6PrefixLength > 128) return base::fail("filter");
          FWP_V6_ADDR_AND_MASK m{};
          for (int k = 0; k < 16; ++k) m.addr[k] = c.v6Addr[k];
          m.prefixLength = c.v6PrefixLength;
          b.v6.push_back(m);
          w.conditionValue.type = FWP_V6_ADDR_MASK;
          w.conditionValue.v6AddrMask = &b.v6.back();
        } else {
          if (!prefixMask(c.v4Mask)) return base::fail("filter");
          b.v4.push_back({c.v4Addr, c.v4Mask});
          w.conditionValue.type = FWP_V4_ADDR_MASK;
          w.conditionValue.v4AddrMask = &b.v4.back();
        }
        break;
      case FilterCondition::Field::Protocol:
        if (c.number > 0xFF) return base::fail("filter");
        w.fieldKey = kConditionProtocol;
        w.conditionValue.type = FWP_UINT8;
        w.conditionValue.uint8 = static_cast<UINT8>(c.number);
        break;
      case FilterCondition::Field::RemotePort:
        w.fieldKey = kConditionRemotePort;
        w.conditionValue.type = FWP_UINT16;
        w.conditionValue.uint16 = c.number;
        break;
      default:
        return base::fail("filter");
    }
  }
  FWPM_FILTER0& f = b.filter;
  f.displayData.name = const_cast<wchar_t*>(kWfpName);
  f.layerKey = v6 ? kLayerOutboundV6 : kLayerOutboundV4;
  f.subLayerKey = kSubLayerKey;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = r.weight;
  f.numFilterConditions = static_cast<UINT32>(b.conds.size());
  f.filterCondition = b.conds.empty() ? nullptr : b.conds.data();
  f.action.type = r.action == FilterAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  return {};
}

// Removes what an earlier run left in our sublayer on LAYER; returns how many.
int sweepSubLayer(const WfpApi& api, HANDLE engine, const GUID& layer) {
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = layer;
  t.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  if (api.filterCreateEnumHandle(engine, &t, &e) != 0) return 0;
  std::vector<UINT64> stale;
  for (;;) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    DWORD r = api.filterEnum(engine, e, 512, &entries, &n);
    if (r != 0 || n == 0 || !entries) {
      if (entries) api.freeMemory(reinterpret_cast<void**>(&entries));
      break;
    }
    for (UINT32 i = 0; i < n; ++i) {
      if (entries[i] && IsEqualGUID(entries[i]->subLayerKey, kSubLayerKey)) stale.push_back(entries[i]->filterId);
    }
    api.freeMemory(reinterpret_cast<void**>(&entries));
  }
  for (UINT64 id : stale) api.filterDeleteById(engine, id);
  api.filterDestroyEnumHandle(engine, e);
  return static_cast<int>(stale.size());
}

// Equal records give equal keys: every field of the record, byte for byte.
std::string recordKey(const FilterRecord& r) {
  std::string k;
  auto put = [&k](const auto& v) { k.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(r.layer);
  put(r.action);
  put(r.weight);
  for (auto& c : r.conditions) {
    put(c.field);
    put(c.v4Addr);
    put(c.v4Mask);
    put(c.v6Addr);
    put(c.v6PrefixLength);
    put(c.number);
  }
  return k;
}

class WfpFilter : public TrafficFilter {
 public:
  explicit WfpFilter(const WfpApi& api) : api_(api) {}
  explicit WfpFilter(base::Error loadErr) : loadErr_(std::move(loadErr)) {}
  ~WfpFilter() override {
    // The session is not dynamic: the filters outlive the handle unless they are deleted.
    close();
  }

  base::Result<int> open() override {
    std::lock_guard lock(mu_);
    if (loadErr_) return loadErr_;
    if (engine_) return 0;
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(kWfpName);
    HANDLE h = nullptr;
    DWORD r = api_.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h);
    if (r != 0) return base::fail("engine open: " + wfpCode(r));
    FWPM_SUBLAYER0 sub{};
    sub.subLayerKey = kSubLayerKey;
    sub.displayData.name = const_cast<wchar_t*>(kWfpName);
    sub.weight = 0xFFFF;
    r = api_.subLayerAdd(h, &sub, nullptr);
    if (r != 0 && r != kAlreadyExists) {
      // Closed again, so that the next pass tries the whole opening anew.
      api_.engineClose(h);
      return base::fail("sublayer add: " + wfpCode(r));
    }
    engine_ = h;
    return sweep(kLayerOutboundV4) + sweep(kLayerOutboundV6);
  }

  bool isOpen() override {
    std::lock_guard lock(mu_);
    return engine_ != nullptr;
  }

  FilterApplied replace(const std::vector<FilterRecord>& plan) override {
    std::lock_guard lock(mu_);
    FilterApplied out;
    if (!engine_) {
      out.err = base::fail("closed");
      return out;
    }
    // Each record of the plan keeps one held filter equal to it; only the rest is deleted or
    // added, so a pass after a refusal tries again just what was refused. By key, not pairwise:
    // a long address list makes a plan of many thousand records.
    std::unordered_map<std::string, std::vector<size_t>> heldByKey;
    for (size_t j = held_.size(); j-- > 0;) heldByKey[recordKey(held_[j].record)].push_back(j);
    std::vector<bool> kept(held_.size(), false);
    std::vector<size_t> missing;
    for (size_t i = 0; i < plan.size(); ++i) {
      auto it = heldByKey.find(recordKey(plan[i]));
      if (it == heldByKey.end() || it->second.empty()) {
        missing.push_back(i);
        continue;
      }
      kept[it->second.back()] = true;
      it->second.pop_back();
    }
    std::vector<bool> refused(plan.size(), false);
    DWORD code = swap(plan, kept, missing, refused, out);
    if (code != 0 && out.err) {
      // The platform may refuse the whole transaction for one refused record: without those
      // records the rest still goes in, rather than no change at all on every pass.
      std::vector<size_t> accepted;
      for (size_t i : missing) {
        if (!refused[i]) accepted.push_back(i);
      }
      FilterApplied again;
      if (accepted.size() < missing.size()) code = swap(plan, kept, accepted, refused, again);
    }
    if (code != 0) {
      out.err = base::fail("transaction: " + wfpCode(code));
      out.code = code;
    }
    out.held = static_cast<int>(held_.size());
    return out;
  }

  void close() override {
    std::lock_guard lock(mu_);
    if (!engine_) return;
    deleteHeld();
    api_.engineClose(engine_);
    engine_ = nullptr;
  }

 private:
  void deleteHeld() {
    for (auto& h : held_) api_.filterDeleteById(engine_, h.id);
    held_.clear();
  }

  // One transaction: deletes the held filters not KEPT and adds the records of PLAN at ADD. The
  // platform applies the whole change at the commit or none of it, so there is no moment with
  // less in force than either set. A refused add is skipped (noted in REFUSED; the first one
  // goes to OUT). Returns 0 when committed (held_ is then the new set), else the platform's
  // code (held_ unchanged).
  DWORD swap(const std::vector<FilterRecord>& plan, const std::vector<bool>& kept, const std::vector<size_t>& add,
             std::vector<bool>& refused, FilterApplied& out) {
    DWORD r = api_.transactionBegin(engine_, 0);
    if (r != 0) return r;
    std::vector<Held> next;
    for (size_t j = 0; j < held_.size(); ++j) {
      if (kept[j]) {
        next.push_back(held_[j]);
        continue;
      }
      r = api_.filterDeleteById(engine_, held_[j].id);
      // One deleted by someone else is gone all the same; any other refusal leaves the old set.
      if (r != 0 && r != kFilterNotFound) {
        api_.transactionAbort(engine_);
        return r;
      }
    }
    for (size_t i : add) {
      BuiltFilter b;
      if (auto e = build(plan[i], b)) {
        refused[i] = true;
        if (!out.err) out.err = e;
        continue;
      }
      UINT64 id = 0;
      DWORD code = api_.filterAdd(engine_, &b.filter, nullptr, &id);
      if (code != 0) {
        refused[i] = true;
        if (!out.err) {
          out.err = base::fail("filter add: " + wfpCode(code));
          out.code = code;
        }
        continue;
      }
      next.push_back({plan[i], id});
    }
    r = api_.transactionCommit(engine_);
    if (r != 0) {
      // Rolled back; an abort ends a transaction that the failed commit may have left open.
      api_.transactionAbort(engine_);
      return r;
    }
    held_ = std::move(next);
    return 0;
  }

  int sweep(const GUID& layer) { return sweepSubLayer(api_, engine_, layer); }

  std::mutex mu_;
  WfpApi api_{};
  base::Error loadErr_;
  HANDLE engine_ = nullptr;
  struct Held {
    FilterRecord record;
    UINT64 id;
  };
  std::vector<Held> held_;  // the filters this process added and has not deleted
};

template <class F>
bool entry(HMODULE dll, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  return out != nullptr;
}

}  // namespace

base::Result<WfpApi> loadWfpApi() {
  // Kept loaded for the process's life: the table points into it.
  static HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dll) return base::fail("fwpuclnt: error " + std::to_string(GetLastError()));
  WfpApi a{};
  bool ok = entry(dll, "FwpmEngineOpen0", a.engineOpen) && entry(dll, "FwpmEngineClose0", a.engineClose) &&
            entry(dll, "FwpmSubLayerAdd0", a.subLayerAdd) && entry(dll, "FwpmFilterAdd0", a.filterAdd) &&
            entry(dll, "FwpmFilterDeleteById0", a.filterDeleteById) &&
            entry(dll, "FwpmFilterCreateEnumHandle0", a.filterCreateEnumHandle) &&
            entry(dll, "FwpmFilterEnum0", a.filterEnum) &&
            entry(dll, "FwpmFilterDestroyEnumHandle0", a.filterDestroyEnumHandle) &&
            entry(dll, "FwpmFreeMemory0", a.freeMemory) && entry(dll, "FwpmTransactionBegin0", a.transactionBegin) &&
            entry(dll, "FwpmTransactionCommit0", a.transactionCommit) &&
            entry(dll, "FwpmTransactionAbort0", a.transactionAbort);
  if (!ok) return base::fail("fwpuclnt: missing entry");
  entry(dll, "FwpmSubLayerDeleteByKey0", a.subLayerDeleteByKey);  // optional: left null when absent
  return a;
}

std::unique_ptr<TrafficFilter> newWfpFilter(const WfpApi& api) { return std::make_unique<WfpFilter>(api); }

base::Result<FilterRemoval> removeWfpObjects(const WfpApi& api) {
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(kWfpName);
  HANDLE h = nullptr;
  DWORD r = api.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h);
  FilterRemoval out;
  // No filtering engine to talk to: the server is down or not registered (1722, 1753), or the
  // system has none (1764, as under Wine). Anything else, access denied included, is a failure.
  if (r == RPC_S_SERVER_UNAVAILABLE || r == EPT_S_NOT_REGISTERED || r == RPC_S_CANNOT_SUPPORT) {
    out.engineDown = true;
    out.engineErr = wfpCode(r);
    return out;
  }
  if (r != 0) return base::fail("engine open: " + wfpCode(r));
  out.filters = sweepSubLayer(api, h, kLayerOutboundV4) + sweepSubLayer(api, h, kLayerOutboundV6);
  base::Error err;
  if (!api.subLayerDeleteByKey) {
    err = base::fail("sublayer delete: missing entry");
  } else {
    r = api.subLayerDeleteByKey(h, &kSubLayerKey);
    if (r == 0) out.subLayer = true;
    else if (r != kSubLayerNotFound) err = base::fail("sublayer delete: " + wfpCode(r));
  }
  api.engineClose(h);
  if (err) return err;
  return out;
}

}  // namespace os::win

namespace os {

base::Result<FilterRemoval> removeTrafficFilters() {
  auto api = win::loadWfpApi();
  if (!api) return api.err;
  return win::removeWfpObjects(*api);
}

std::unique_ptr<TrafficFilter> newSystemTrafficFilter() {
  auto api = win::loadWfpApi();
  if (!api) return std::make_unique<win::WfpFilter>(api.err);
  return win::newWfpFilter(*api);
}

}  // namespace os
