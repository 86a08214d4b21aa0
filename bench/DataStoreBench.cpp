// The charging pass's database work: one select and one update per open session, at 50,
// 200 and 1000 sessions, on the embedded database and on MariaDB (when scripts/
// mariadb-test.sh's variables are set), once inside one transaction and once with one
// transaction per row, each with the values written into the text (prepared at every run)
// and bound to a statement that the connection keeps. A point select of a customer by his
// login, the first statement of a login, in the same two forms. Prints the ratios between
// the shapes and between the forms per kind and size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchCustomers.h"
#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"

using namespace qw;

namespace {

constexpr int kSizes[] = {50, 200, 1000};

struct Target {
  std::string name;
  std::unique_ptr<TdmDBCommon> db;
  std::vector<int32_t> users;  // the customers of the last fill
};

// Seconds per pass, by kind, size, shape and form (bound or not).
std::map<std::tuple<std::string, int, bool, bool>, double> passSeconds;
// Seconds per point select, by kind and form.
std::map<std::pair<std::string, bool>, double> selectSeconds;

// rows customers, each with an open session.
void Fill(Target& t, int rows) {
  TdmDBCommon& db = *t.db;
  TDbTransaction tx(db.Connection());
  db.ExecSQL("Delete From Sessions");
  db.ExecSQL("Delete From Users");
  t.users.clear();
  for (int i = 0; i < rows; ++i) {
    const int32_t id = bench::InsertCustomer(i, 0, 0, db);
    t.users.push_back(id);
    db.ExecSQL("Insert into Sessions (IDUser, OpenedSession, Cost) Values (" + std::to_string(id) +
               ", 1, 0)");
  }
  tx.Commit();
}

// One charging pass: read each customer, write his new balance and the session's cost.
void Pass(const Target& t, bool oneTransaction, bool bound, int round) {
  TdmDBCommon& db = *t.db;
  std::unique_ptr<TDbTransaction> tx;
  if (oneTransaction) tx = std::make_unique<TDbTransaction>(db.Connection());
  Money cost = Money::FromUnits(round % 7 + 1);
  for (const int32_t user : t.users) {
    if (bound) {
      auto q = db.NewQuery("Select * From Users Where IDUser=?", {user});
      q->Open();
      Money balance = q->FieldByName("Balance").AsMoney() - cost;
      db.ExecSQL("Update Users Set Balance=? Where IDUser=?", {balance, user});
    } else {
      std::string id = std::to_string(user);
      auto q = db.NewQuery("Select * From Users Where IDUser=" + id);
      q->Open();
      Money balance = q->FieldByName("Balance").AsMoney() - cost;
      db.ExecSQL("Update Users Set Balance=" + db.Dialect().FloatToSQL(balance) +
                 " Where IDUser=" + id);
    }
  }
  if (tx) tx->Commit();
}

void Charging(benchmark::State& state, Target* t, int rows, bool oneTransaction, bool bound) {
  Fill(*t, rows);
  int round = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) Pass(*t, oneTransaction, bound, ++round);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0)
    passSeconds[{t->name, rows, oneTransaction, bound}] =
        seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * rows);
}

// A customer by his login, as a login looks him up first.
void PointSelect(benchmark::State& state, Target* t, bool bound) {
  constexpr int kRows = 1000;
  Fill(*t, kRows);
  TdmDBCommon& db = *t->db;
  int i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string login = "c" + std::to_string(i++ % kRows);
    auto q = bound
                 ? db.NewQuery("Select * From Users Where Login=?", {login})
                 : db.NewQuery("Select * From Users Where Login=" + db.Dialect().QuotedStr(login));
    q->Open();
    if (q->Eof()) state.SkipWithError("customer not found");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0)
    selectSeconds[{t->name, bound}] = seconds / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string data = bench::PrepareDataFolder("qwbench");

  std::vector<Target> targets;
  {
    TDatabaseSettings s;
    s.AccessDataPathname = data + "/db";
    std::filesystem::create_directories(s.AccessDataPathname);
    auto db = std::make_unique<TdmDBCommon>(s);
    if (!db->ConnectDB("", kDbEmbedded, true, true)) {
      std::fprintf(stderr, "the embedded database could not be created in %s\n",
                   s.AccessDataPathname.c_str());
      return 1;
    }
    targets.push_back({"SQLite", std::move(db), {}});
  }
  const auto mariaDb = bench::MariaDbFromEnvironment("qwbench_" + std::to_string(::getpid()));
  if (mariaDb) {
    auto db = std::make_unique<TdmDBCommon>(*mariaDb);
    if (db->ConnectDB("", kDbMySql, true, false))
      targets.push_back({"MariaDB", std::move(db), {}});
    else
      std::fprintf(stderr, "MariaDB not reachable; measuring the embedded database only\n");
  } else {
    std::fprintf(stderr, "QW_MYSQL_PORT not set; measuring the embedded database only\n");
  }

  // Registered benchmarks keep a pointer to their target: the vector grows no more.
  for (Target& t : targets) {
    for (bool bound : {false, true})
      benchmark::RegisterBenchmark(("PointSelect/" + t.name + (bound ? "/bound" : "/text")).c_str(),
                                   PointSelect, &t, bound)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.5);
    for (int rows : kSizes)
      for (bool one : {true, false})
        for (bool bound : {false, true})
          benchmark::RegisterBenchmark(
              ("Charging/" + t.name + "/" + std::to_string(rows) +
               (one ? "/one_transaction" : "/transaction_per_row") + (bound ? "/bound" : "/text"))
                  .c_str(),
              Charging, &t, rows, one, bound)
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.5);
  }
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nA point select with its value in the text against bound to a kept statement:\n");
  for (Target& t : targets) {
    auto text = selectSeconds.find({t.name, false});
    auto bound = selectSeconds.find({t.name, true});
    if (text == selectSeconds.end() || bound == selectSeconds.end()) continue;
    std::printf("  %-8s %8.2f us vs %8.2f us per select, ratio text/bound %.2f\n", t.name.c_str(),
                text->second * 1e6, bound->second * 1e6, text->second / bound->second);
  }
  std::printf("\nThe pass with its values in the text against bound to kept statements:\n");
  for (Target& t : targets)
    for (int rows : kSizes)
      for (bool one : {true, false}) {
        auto text = passSeconds.find({t.name, rows, one, false});
        auto bound = passSeconds.find({t.name, rows, one, true});
        if (text == passSeconds.end() || bound == passSeconds.end()) continue;
        std::printf("  %-8s %5d sessions %-19s: %8.3f ms vs %8.3f ms, ratio text/bound %.2f\n",
                    t.name.c_str(), rows, one ? "one transaction" : "transaction per row",
                    text->second * 1e3, bound->second * 1e3, text->second / bound->second);
      }
  std::printf("\nCost of one transaction per row against one transaction for the pass:\n");
  for (Target& t : targets) {
    for (int rows : kSizes) {
      for (bool bound : {false, true}) {
        auto one = passSeconds.find({t.name, rows, true, bound});
        auto per = passSeconds.find({t.name, rows, false, bound});
        if (one == passSeconds.end() || per == passSeconds.end()) continue;
        std::printf("  %-8s %5d sessions %-5s: %8.3f ms vs %8.3f ms per pass, ratio %.2f\n",
                    t.name.c_str(), rows, bound ? "bound" : "text", per->second * 1e3,
                    one->second * 1e3, per->second / one->second);
      }
    }
  }
  targets.clear();
  if (mariaDb) bench::DropMariaDbDatabase(*mariaDb);
  std::filesystem::remove_all(std::filesystem::path(data).parent_path().parent_path());
  benchmark::Shutdown();
  return 0;
}
