// The WFP filter against the recording stand-in of fwpuclnt's entry points, which checks every
// field of every record it is handed (Wine's WFP does not work: its engine never opens).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/win/wfp.h"
#include "tests/support/win/wfp_fake.h"

namespace {

using os::FilterAction;
using os::FilterCondition;
using os::FilterLayer;
using os::FilterRecord;
using Field = os::FilterCondition::Field;

using Stage = testing_support::WfpFake;
using SeenCondition = testing_support::WfpFake::Condition;

class Wfp : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(stage.faults.empty()) << ::testing::PrintToString(stage.faults);
    EXPECT_EQ(stage.outstanding, 0) << "enumeration batches not freed";
  }
  os::win::WfpApi fakeApi() { return stage.api(); }
  Stage stage;
};

const GUID kOurs = testing_support::kOurSubLayer;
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

TEST_F(Wfp, TheRemovalTakesEveryFilterOfOurSublayerAndThenTheSublayer) {
  stage.v4Batches = {{{kOurs, 7}, {kOther, 8}}};
  stage.v6Batches = {{{kOurs, 11}}};
  auto r = os::win::removeWfpObjects(fakeApi());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r->filters, 2);
  EXPECT_TRUE(r->subLayer);
  EXPECT_FALSE(r->engineDown);
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{7, 11}));
  // No sublayer of ours is added on the way.
  EXPECT_EQ(stage.calls,
            (std::vector<std::string>{"open", "enum v4", "destroy", "enum v6", "destroy", "sublayer delete", "close"}));

  struct Case {
    const char* what;
    DWORD open, del;
    std::string err;
    bool engineDown, subLayer;
  } cases[] = {
      {"nothing left", 0, os::win::kSubLayerNotFound, "<nil>", false, false},
      {"a filter of ours still in it", 0, 0x8032000A, "sublayer delete: 0x8032000a", false, false},
      {"no engine running", 1753, 0, "<nil>", true, false},
      {"no engine at all (Wine)", 1764, 0, "<nil>", true, false},
      {"refused", 5, 0, "engine open: 5", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage = Stage{};
    stage.openResult = c.open;
    stage.subLayerDeleteResult = c.del;
    auto x = os::win::removeWfpObjects(fakeApi());
    EXPECT_EQ(base::text(x.err), c.err);
    if (x) {
      EXPECT_EQ(x->engineDown, c.engineDown);
      EXPECT_EQ(x->subLayer, c.subLayer);
    }
  }
  // A library without the entry cannot delete the sublayer, and says so.
  stage = Stage{};
  auto api = fakeApi();
  api.subLayerDeleteByKey = nullptr;
  EXPECT_EQ(base::text(os::win::removeWfpObjects(api).err), "sublayer delete: missing entry");
  EXPECT_EQ(stage.calls.back(), "close");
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
  // A smaller plan removes the filters it no longer has; the one it keeps stays as it is.
  stage.deleted.clear();
  applied = f->replace({plan()[4]});
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{100, 101, 102, 103}));
  EXPECT_EQ(stage.added.size(), 5u);
  EXPECT_EQ(applied.held, 1);
  // Close removes what is held and closes the engine; the sublayer stays.
  stage.deleted.clear();
  f->close();
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{104}));
  EXPECT_EQ(stage.calls.back(), "close");
  EXPECT_FALSE(f->isOpen());
}

std::vector<std::string> inForce(const Stage& st) {
  std::vector<std::string> out;
  for (auto& [id, f] : st.present) out.push_back(testing_support::describe(f));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> described(const std::vector<FilterRecord>& records) {
  // The same plan through a second fake gives the descriptions the platform would keep.
  Stage other;
  auto f = os::win::newWfpFilter(other.api());
  EXPECT_TRUE(f->open().ok());
  EXPECT_FALSE(f->replace(records).err);
  auto out = inForce(other);
  f.reset();
  return out;
}

std::vector<std::string> since(const std::vector<std::string>& calls, size_t from) {
  return {calls.begin() + static_cast<long>(from), calls.end()};
}

// The range 203.0.113.0/24 moved to 198.51.100.0/24; the rest of the plan unchanged.
std::vector<FilterRecord> movedPlan() {
  auto p = plan();
  p[0].conditions[0].v4Addr = 0xC6336400;
  p[1].conditions[0].v4Addr = 0xC6336400;
  return p;
}

TEST_F(Wfp, TheSwapIsOneTransactionInWhichTheOldSetStaysUntilTheCommit) {
  auto oldSet = described(plan()), newSet = described(movedPlan());
  auto f = os::win::newWfpFilter(fakeApi());
  ASSERT_TRUE(f->open().ok());
  size_t mark = stage.calls.size();
  ASSERT_FALSE(f->replace(plan()).err);
  EXPECT_EQ(since(stage.calls, mark), (std::vector<std::string>{"begin", "add", "add", "add", "add", "add", "commit"}));
  EXPECT_EQ(inForce(stage), oldSet);

  // The filters both sets have stay in force throughout; the moved range's go and come at the
  // commit, at once.
  for (auto& d : oldSet) {
    if (std::find(newSet.begin(), newSet.end(), d) != newSet.end()) stage.watched.push_back(d);
  }
  ASSERT_EQ(stage.watched.size(), 3u);
  mark = stage.calls.size();
  stage.deleted.clear();
  auto applied = f->replace(movedPlan());
  EXPECT_FALSE(applied.err);
  EXPECT_EQ(since(stage.calls, mark), (std::vector<std::string>{"begin", "add", "add", "commit"}));
  EXPECT_EQ(stage.deleted, (std::vector<UINT64>{100, 101})) << "only the moved range's two";
  EXPECT_EQ(inForce(stage), newSet);
  EXPECT_EQ(applied.held, 5);
  EXPECT_FALSE(stage.gapSeen);

  // A commit that the platform refuses rolls back: the set in force and the one held stay.
  stage.commitResults = {0x8032000F};
  stage.commitCount = 0;
  applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "transaction: 0x8032000f");
  EXPECT_EQ(applied.code, 0x8032000F);
  EXPECT_EQ(applied.held, 5);
  EXPECT_EQ(inForce(stage), newSet);
  EXPECT_FALSE(stage.gapSeen);
  // Nor can a transaction begin: nothing changes, the reason is reported.
  stage.beginResult = 0x8032000E;
  applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "transaction: 0x8032000e");
  EXPECT_EQ(inForce(stage), newSet);
  stage.beginResult = 0;
  // A held filter that someone else deleted does not hold the change up; any other refusal of a
  // delete leaves the old set.
  stage.deleteResult = 5;
  applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "transaction: 5");
  EXPECT_EQ(inForce(stage), newSet);
  stage.deleteResult = os::win::kFilterNotFound;
  applied = f->replace(plan());
  EXPECT_FALSE(applied.err) << applied.err.message();
  EXPECT_EQ(applied.held, 5);
}

TEST_F(Wfp, ARefusedRecordIsSkippedAndTheNextPlanAddsOnlyWhatWasRefused) {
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
  EXPECT_EQ(stage.present.size(), 3u);

  // The plan given again: the held three stay, only the two refused are tried again.
  stage.addResults = {0, 0x80320014};
  stage.addCount = 0;
  stage.deleted.clear();
  size_t before = stage.added.size();
  applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "filter add: 0x80320014");
  EXPECT_EQ(applied.code, 0x80320014);
  EXPECT_TRUE(stage.deleted.empty()) << "nothing that is in place is taken out for a retry";
  EXPECT_EQ(stage.added.size(), before + 2);
  EXPECT_EQ(applied.held, 4);
  before = stage.added.size();
  applied = f->replace(plan());
  EXPECT_FALSE(applied.err);
  EXPECT_EQ(stage.added.size(), before + 1);
  EXPECT_EQ(applied.held, 5);
  EXPECT_EQ(stage.present.size(), 5u);
}

TEST_F(Wfp, APlatformThatRefusesTheTransactionForOneRecordStillGetsTheRest) {
  auto f = os::win::newWfpFilter(fakeApi());
  ASSERT_TRUE(f->open().ok());
  stage.addResults = {0, 0x80320014};
  stage.commitResults = {0x8032000F};
  size_t mark = stage.calls.size();
  auto applied = f->replace(plan());
  EXPECT_EQ(base::text(applied.err), "filter add: 0x80320014");
  EXPECT_EQ(since(stage.calls, mark),
            (std::vector<std::string>{"begin", "add", "add", "add", "add", "add", "commit", "abort", "begin", "add",
                                      "add", "add", "add", "commit"}));
  EXPECT_EQ(applied.held, 4);
  EXPECT_EQ(stage.present.size(), 4u);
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
