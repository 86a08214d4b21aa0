#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

class TdmDBCommon;

// The working default configuration that a database without operators gets at its first
// start: a demo customer, a customer group with its applications, bookmarks and ports,
// rate plans and rates, products, document types, VoIP rates, the default operator with
// two operator groups and their rights, till operation types, subscription rates,
// workstation types and menu, the default hotspot location and three scheduled tasks.

// What the seed takes from the running program; Current() reads it (texts, language,
// edition, settings, this computer's address), tests set their own.
struct TSeedValues {
  bool international = false;
  int32_t language = 0;  // index of the current language
  std::function<std::string(int32_t)> translate;
  std::string operatorPasswordKey;
  std::string locationHostname;  // this computer's address with 100 as its last number
  std::string nasIdentifier;     // "NASID" and a random number 0..999
  std::string devicePassword;
  std::string hostsAllowed;
  static TSeedValues Current();
};

// The demo customer's login and password (the shop deletes or changes the account).
inline constexpr const char* kDemoLogin = "demo2026";
inline constexpr const char* kDemoPassword = "demo26";

// Where the seed's statements go. Statements are in the Access spelling (the module's
// AdoExecute adapts them); Insert gives the key the new row got, 0 when the statement
// failed (it is then logged and skipped, and the seed goes on).
class TSeedSink {
 public:
  virtual ~TSeedSink() = default;
  virtual int Kind() const = 0;
  virtual int64_t Insert(const std::string& accessSpelling) = 0;
};

// The rows of the seed (the first part, then the common part), in their order. Rows
// that refer to other seeded rows use the keys those rows got.
void WriteSeedRows(TSeedSink& sink, const TSeedValues& values);
// The three default scheduled tasks.
void WriteDefaultTasks(TSeedSink& sink);

// The seed, run at every start: on a database whose Operators table is empty, the
// database is compacted (CompactDatabase), then every row is written in one transaction and
// the tasks' next runs are computed. A failure outside the statements (the operators query,
// the compaction, the commit) is logged at level 0 and leaves the database as it was, so
// the next start tries again. values: TSeedValues::Current() when null.
void PopolaTabelleDB(TdmDBCommon& db, const TSeedValues* values = nullptr);
// The default scheduled tasks alone (after a takeover), then their next runs.
void PopolaCommonNuoveTabellaV4(TdmDBCommon& db);

// The scheduler's planning of every task's next run, which the seed asks for after writing
// the default tasks. The scheduler's engines put theirs in TaskPlanner; without one the seed
// does not compute them (the scheduler does at its start).
class TTaskPlanner {
 public:
  virtual ~TTaskPlanner() = default;
  // Called holding ServerLock, on the thread that seeds.
  virtual void RecalcAllTasks() = 0;
};
extern THookSlot<TTaskPlanner> TaskPlanner;

}  // namespace qw
