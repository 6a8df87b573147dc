#pragma once
// A recording stand-in of fwpuclnt's entry points for os::win::newWfpFilter. It checks every field
// of every record it is handed (faults lists what did not hold), keeps what was added and deleted,
// and can hold stale filters for the sweep and fail chosen calls. One fake is current per process.
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/win/wfp.h"

namespace testing_support {

struct WfpFake {
  struct Condition {
    std::string field;  // "remote", "local", "protocol", "port" (or the GUID)
    int match;
    int type;
    std::string value;  // "cb007100/ffffff00", "<32 hex>/3", "17"
    bool operator==(const Condition&) const = default;
  };
  struct Filter {
    std::string layer;  // "v4", "v6"
    int weight;
    UINT32 action;
    std::vector<Condition> conds;
  };
  struct Stale {
    GUID subLayer;
    UINT64 id;
  };

  // What the platform answers.
  DWORD openResult = 0;
  DWORD subLayerResult = 0;
  DWORD createEnumResult = 0;
  DWORD subLayerDeleteResult = 0;
  std::vector<std::vector<Stale>> v4Batches, v6Batches;  // enumeration batches per layer
  std::vector<DWORD> addResults;                         // per add in order; 0 after the list
  DWORD beginResult = 0;
  std::vector<DWORD> commitResults;                      // per commit in order; 0 after the list
  DWORD deleteResult = 0;                                // of every delete by id

  // What it saw.
  std::vector<std::string> calls;   // "open", "sublayer", "enum v4", "destroy", "add", "sublayer delete",
                                    // "close", "begin", "commit", "abort"
  std::vector<std::string> faults;
  std::vector<Filter> added;
  std::vector<UINT64> deleted;
  int outstanding = 0;  // enumeration batches not freed
  size_t addCount = 0;
  UINT64 nextId = 100;
  // The filters in force, by id, as the platform applies them: inside a transaction, adds and
  // deletes wait for the commit and vanish with an abort or a failed commit.
  std::map<UINT64, Filter> present;
  bool inTransaction = false;
  size_t commitCount = 0;
  // Descriptions (describe) of filters that must be in force whenever no transaction is open:
  // gapSeen tells that one was missing at such a moment (checked after every add, delete and
  // end of a transaction).
  std::vector<std::string> watched;
  bool gapSeen = false;
  std::map<UINT64, Filter> pendingAdd;
  std::vector<UINT64> pendingDelete;
  // Told of every call with a one-line description (for a process that logs instead).
  std::function<void(const std::string&)> onCall;

  // Makes this the current fake and returns the entry points that reach it.
  os::win::WfpApi api();

  // Internal enumeration state.
  const std::vector<std::vector<Stale>>* batches = nullptr;
  size_t batch = 0;
  std::vector<std::vector<FWPM_FILTER0>> handedOut;
};

// The one-line description of a filter as onCall reports an add.
std::string describe(const WfpFake::Filter& f);

extern const GUID kOurSubLayer;

}  // namespace testing_support
