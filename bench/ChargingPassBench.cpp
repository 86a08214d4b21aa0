// The charging pass over 50, 200 and 1000 open prepaid sessions on a real database: the
// time of a whole pass and the longest single hold of ServerLock, against the goals of
// 1% of the 120 s interval (1.2 s) and 50 ms.
//
//   bench_ChargingPassBench [passes=5]
// Runs on SQLite; also on MariaDB when QW_MYSQL_HOST/PORT/USER/PASSWORD name a server
// (scripts/mariadb-test.sh). The clock is the program's own, moved 120 s per pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCustomers.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/DateTime.h"
#include "sessions/ChargingPass.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"

using namespace qw;
using Steady = std::chrono::steady_clock;

namespace {

// The program's clock, standing still until the bench moves it.
class StepClock : public Clock {
 public:
  explicit StepClock(TDateTime now) : now_(now) { SetClock(this); }
  ~StepClock() override { SetClock(nullptr); }
  TDateTime Now() override { return now_; }
  uint32_t TickCount() override {
    return static_cast<uint32_t>(static_cast<int64_t>(now_ * kMillisecondsPerDay));
  }
  void AddSeconds(double s) { now_ += s / kSecondsPerDay; }

 private:
  TDateTime now_;
};

using bench::Insert;

// n prepaid customers at 2.00 an hour, each logged in at a workstation of its own.
void OpenSessions(int n) {
  TDbRecord g;
  g.Set("Name", "Customers");
  SetFieldBool(g, "UseLoginPasswordAuth", true);
  const int32_t group = Insert("Groups", g);
  const int32_t idPlan = bench::InsertConstantPlan(2.0, 0.0);
  for (int i = 0; i < n; ++i) {
    bench::InsertCustomer(i, group, idPlan);
    TDbRecord w;
    w.Set("ComputerName", "BPC-" + std::to_string(i));
    w.Set("IP", "10.0.0.9");
    w.Set("IDWorkstationType", kWorkstationPC);
    w.Set("ConncectionType", 0);
    w.Set("InfoFlags", kFlagOnline);
    w.Set("IDUser", 0);
    const int32_t ws = Insert("Workstations", w);
    TLoginRequest r;
    r.Login = "c" + std::to_string(i);
    r.Password = ComputePasswordMD5("pw");
    r.Kind = kConnectionWired;
    r.IP = "10.0.0.9";
    r.WorkstationDS = GestorePostazioni->FindByID(ws, true);
    r.AnnouncedWorkstation = true;
    std::string reply;
    if (ConnectionManager->Login(r, reply) < 0) {
      std::printf("login %d failed: %s\n", i, reply.c_str());
      std::exit(1);
    }
  }
}

void RunOn(const char* name, TDatabaseSettings settings, int sessions, int passes) {
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(settings));
  if (!dmDBCommon->InitDBForServer()) {
    std::printf("%s: the database could not be opened\n", name);
    return;
  }
  StepClock clock(EncodeDateTime({2026, 3, 14, 10, 0, 0, 0}));
  GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(*dmDBCommon));
  ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
  OpenSessions(sessions);
  // Before: the whole pass in one hold of the lock. After: the pass as the timer runs it,
  // in short chunks.
  for (bool chunked : {false, true}) {
    std::vector<double> ms;
    double longest = 0;
    for (int p = 0; p < passes; ++p) {
      clock.AddSeconds(120);
      const auto t0 = Steady::now();
      if (chunked) {
        ConnectionManager->EffettuaAddebiti();
      } else {
        ServerLockGuard lock(ServerLock());
        TChargingPass(*ConnectionManager).Run();
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      longest = std::max(longest, ms.back());
    }
    std::sort(ms.begin(), ms.end());
    const double hold = chunked ? ConnectionManager->LongestChargingHoldMicros() / 1000.0 : longest;
    std::printf(
        "%-8s %5d sessions, %-11s pass median %8.1f ms, worst %8.1f ms (%.3f%% of "
        "120 s); longest ServerLock hold %7.1f ms\n",
        name, sessions, chunked ? "chunked:" : "one hold:", ms[ms.size() / 2], ms.back(),
        ms.back() / 1200.0, hold);
  }
  if (ConnectionManager->Count() != sessions)
    std::printf("sessions were closed: %d left\n", ConnectionManager->Count());
  ConnectionManager.Reset();
  GestorePostazioni.Reset();
  dmDBCommon.Reset();
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  namespace fs = std::filesystem;
  const std::string data = bench::PrepareDataFolder("qwcharge");
  ServerConfig.Set(std::make_unique<TServerConfig>());
  ServerConfig->LocalUserDrive = true;

  for (int sessions : {50, 200, 1000}) {
    TDatabaseSettings sqlite;
    sqlite.DBType = kDbEmbedded;
    sqlite.AccessDataPathname = data + "/db" + std::to_string(sessions);
    fs::create_directories(sqlite.AccessDataPathname);
    RunOn("SQLite", sqlite, sessions, passes);
    auto my = bench::MariaDbFromEnvironment("qwcharge_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(sessions));
    if (!my) continue;
    RunOn("MariaDB", *my, sessions, passes);
    bench::DropMariaDbDatabase(*my);
  }
  if (!bench::MariaDbFromEnvironment(""))
    std::printf("MariaDB: skipped (QW_MYSQL_PORT is not set)\n");
  ServerConfig.Reset();
  fs::remove_all(fs::path(data).parent_path().parent_path());  // the temporary root
  return 0;
}
