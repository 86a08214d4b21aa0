// Workstation logins over TCP on the real command server, its handlers and a real
// database: N customers on N workstations (one connection each) log in at once, then out,
// for a number of rounds. Prints logins per second, the p99 login latency, the time the
// login handler holds ServerLock (median, p99, mean and its share of the login phases),
// the statements one login runs, and the same load of
// message 47 (the alive check with its reply, one read and one write) on the same
// connections as the protocol floor.
//
//   bench_LoginLoad [customers=200] [rounds=5]
// Runs on SQLite; also on MariaDB when QW_MYSQL_HOST/PORT/USER/PASSWORD name a server
// (scripts/mariadb-test.sh). Everything stays on loopback; each phase stops after 60 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchCustomers.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "LoopbackClient.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/EventLoop.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/ForwardingConnection.h"

using namespace qw;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kPhaseLimit = std::chrono::seconds(60);

// Counts the statements and queries that reach the database.
class CountingConnection : public test::ForwardingConnection {
 public:
  explicit CountingConnection(std::unique_ptr<TDbConnection> inner)
      : ForwardingConnection(std::move(inner)) {}
  std::atomic<int64_t> count{0};

  int64_t Execute(const std::string& sql) override {
    ++count;
    return Inner().Execute(sql);
  }
  TDbResult Query(const std::string& sql) override {
    ++count;
    return Inner().Query(sql);
  }
  int64_t Execute(const std::string& sql, const TDbParams& params) override {
    ++count;
    return Inner().Execute(sql, params);
  }
  TDbResult Query(const std::string& sql, const TDbParams& params) override {
    ++count;
    return Inner().Query(sql, params);
  }
};

struct Client {
  int fd = -1;
  std::string in;
};

bool TakeFrame(std::string& buffer, std::string& body) {
  TFrameHeader h = ParseFrameHeader(buffer);
  if (h.Result != TFrameHeader::kComplete || buffer.size() < h.HeaderSize + h.Length) return false;
  body = buffer.substr(h.HeaderSize, h.Length);
  buffer.erase(0, h.HeaderSize + h.Length);
  return true;
}

struct Phase {
  double perSecond = 0;
  double p99us = 0;
  int failures = 0;
};

// Every client sends its request at once and waits for its reply; each reply is judged.
Phase RunAll(std::vector<Client>& clients, const std::function<std::string(size_t)>& request,
             const std::function<bool(size_t, const std::string&)>& good) {
  std::vector<Steady::time_point> sent(clients.size());
  std::vector<bool> done(clients.size(), false);
  std::vector<double> latencies;
  auto start = Steady::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string frame = FrameMessage(request(i));
    sent[i] = Steady::now();
    [[maybe_unused]] ssize_t w = ::send(clients[i].fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  Phase phase;
  size_t left = clients.size();
  std::vector<pollfd> pfds;
  for (auto& c : clients) pfds.push_back({c.fd, POLLIN, 0});
  while (left > 0 && Steady::now() - start < kPhaseLimit) {
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (done[i] || !(pfds[i].revents & POLLIN)) continue;
      char buf[65536];
      ssize_t n = ::recv(clients[i].fd, buf, sizeof buf, 0);
      if (n <= 0) std::exit(1);
      clients[i].in.append(buf, static_cast<size_t>(n));
      std::string body;
      if (!TakeFrame(clients[i].in, body)) continue;
      latencies.push_back(
          std::chrono::duration<double, std::micro>(Steady::now() - sent[i]).count());
      if (!good(i, body)) ++phase.failures;
      done[i] = true;
      --left;
    }
  }
  phase.failures += static_cast<int>(left);
  double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  phase.perSecond = latencies.size() / elapsed;
  phase.p99us = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  return phase;
}

using bench::Insert;

// A customer group as a shop has it (bookmarks, an application), a rate with a
// connection fee, and the customers.
void AddFixture(int customers) {
  TDbRecord g;
  g.Set("Name", "Customers");
  g.Set("HomePage", "www.example.com");
  SetFieldBool(g, "UseLoginPasswordAuth", true);
  const int32_t group = Insert("Groups", g);
  for (int i = 0; i < 6; ++i) {
    TDbRecord b;
    b.Set("IDGroup", group);
    b.Set("SiteDescription", "Site " + std::to_string(i));
    b.Set("URL", "http://example.com/" + std::to_string(i));
    Insert("Bookmarks", b);
  }
  TDbRecord app;
  app.Set("Description", "Browser");
  app.Set("ExeName", "/usr/bin/browser");
  SetFieldBool(app, "WindowsClient", false);
  SetFieldBool(app, "MountImg", false);
  const int32_t idApp = Insert("Applications", app);
  TDbRecord ag;
  ag.Set("IDGroup", group);
  ag.Set("IDApplication", idApp);
  Insert("ApplicationsGroup", ag);
  const int32_t idPlan = bench::InsertConstantPlan(2.0, 0.10);
  for (int i = 0; i < customers; ++i) {
    bench::InsertCustomer(i, group, idPlan);
  }
}

void RunOn(const char* name, TDatabaseSettings settings, int customers, int rounds) {
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(settings));
  if (!dmDBCommon->InitDBForServer()) {
    std::printf("%s: the database could not be opened\n", name);
    return;
  }
  auto counting = std::make_unique<CountingConnection>(dmDBCommon->ReleaseConnection());
  CountingConnection* counter = counting.get();
  dmDBCommon->AdoptConnection(std::move(counting));
  AddFixture(customers);

  EventLoop loop;
  // Every workstation of the bench connects from 127.0.0.1: the per-address cap meant for a
  // LAN of one PC per address would refuse all but the first few.
  TTransportLimits limits;
  limits.MaxConnectionsPerAddress = 0;
  auto server = std::make_unique<TSocketsManager>(loop, 0, "127.0.0.1", limits);
  RegisterWorkstationSessionMessages(*server);
  // The login handler, timed: it runs with ServerLock held by the dispatcher.
  std::vector<double> holdUs;
  int64_t statements = 0, timedLogins = 0;
  server->RegisterHandler(10, [&](TMessageContext& ctx) {
    int64_t before = counter->count.load();
    auto t0 = Steady::now();
    CustomerLoginMessage(ctx);
    holdUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    statements += counter->count.load() - before;
    ++timedLogins;
  });
  InstallSessionHolderCheck(server->Gate());
  server->Open();
  SocketsManager.Set(std::move(server));
  GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(*dmDBCommon));
  ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
  const uint16_t port = SocketsManager->Port();
  std::thread t([&] { loop.Run(); });

  std::vector<Client> clients(customers);
  for (auto& c : clients) c.fd = bench::ConnectLoopback(port);
  auto host = [](size_t i) { return "BPC-" + std::to_string(i); };
  std::vector<std::string> ids(customers);
  Phase hello = RunAll(
      clients,
      [&](size_t i) {
        return "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host(i) +
               "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=TRUE";
      },
      [](size_t, const std::string& r) { return r.find("ErrorMsg") == std::string::npos; });
  const std::string digest = ComputePasswordMD5("pw");
  double loginSeconds = 0, aliveSeconds = 0;
  int logins = 0, alives = 0, failures = hello.failures;
  std::vector<double> loginP99, aliveP99;
  for (int r = 0; r < rounds; ++r) {
    auto l0 = Steady::now();
    Phase login = RunAll(
        clients,
        [&](size_t i) {
          return "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=" + host(i) +
                 "\r\nIP=10.0.0.1\r\nLogin=c" + std::to_string(i) + "\r\nPassword=" + digest;
        },
        [&](size_t i, const std::string& reply) {
          ids[i] = TEnStringList(reply).Values("IDUser");
          return reply.find("IDSession=") != std::string::npos;
        });
    loginSeconds += std::chrono::duration<double>(Steady::now() - l0).count();
    logins += customers;
    failures += login.failures;
    loginP99.push_back(login.p99us);
    auto a0 = Steady::now();
    Phase alive = RunAll(
        clients,
        [&](size_t i) { return "TipoMessaggio=47\r\nTipoClient=1\r\nHostName=" + host(i); },
        [](size_t, const std::string& reply) { return reply == "OK"; });
    aliveSeconds += std::chrono::duration<double>(Steady::now() - a0).count();
    alives += customers;
    failures += alive.failures;
    aliveP99.push_back(alive.p99us);
    Phase logout = RunAll(
        clients, [&](size_t i) { return "TipoMessaggio=11\r\nIDUser=" + ids[i]; },
        [](size_t, const std::string& reply) { return reply.starts_with("PostLogoutInfo="); });
    failures += logout.failures;
  }
  for (auto& c : clients) ::close(c.fd);

  loop.Stop();
  t.join();
  {
    std::lock_guard lock(ServerLock());
    ConnectionManager.Reset();
    GestorePostazioni.Reset();
    SocketsManager.Reset();
  }
  std::sort(holdUs.begin(), holdUs.end());
  std::sort(loginP99.begin(), loginP99.end());
  std::sort(aliveP99.begin(), aliveP99.end());
  const double loginRate = logins / loginSeconds, aliveRate = alives / aliveSeconds;
  const double median = holdUs.empty() ? 0 : holdUs[holdUs.size() / 2];
  const double p99 = holdUs.empty() ? 0 : holdUs[holdUs.size() * 99 / 100];
  double holdSum = 0;
  for (double h : holdUs) holdSum += h;
  const double mean = holdUs.empty() ? 0 : holdSum / holdUs.size();
  std::printf(
      "%-8s logins/s %8.0f  login p99 %8.0fus | alive(47)/s %8.0f  alive p99 %7.0fus | "
      "ratio alive/login %5.1f | lock hold per login median %6.0fus p99 %6.0fus mean %6.0fus "
      "(%2.0f%% of the login phases) | statements per login %.1f | failures %d\n",
      name, loginRate, loginP99.back(), aliveRate, aliveP99.back(), aliveRate / loginRate, median,
      p99, mean, 100.0 * holdSum / 1e6 / loginSeconds,
      timedLogins ? double(statements) / timedLogins : 0.0, failures);
  dmDBCommon.Reset();
}

}  // namespace

int main(int argc, char** argv) {
  const int customers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  namespace fs = std::filesystem;
  const std::string data = bench::PrepareDataFolder("qwlogin");
  ServerConfig.Set(std::make_unique<TServerConfig>());
  // Every workstation of the bench says hello from 127.0.0.1, each adding its row: the
  // bounds on new rows per address and minute must let all of them through.
  ServerConfig->MaxConnectionsPerAddress = 0;
  ServerConfig->NewClientRowsPerAddress = 1 << 20;
  ServerConfig->NewClientRowsPerMinute = 1 << 20;

  std::printf("%d customers on %d workstations, %d rounds of login, alive check, logout\n",
              customers, customers, rounds);
  TDatabaseSettings sqlite;
  sqlite.DBType = kDbEmbedded;
  sqlite.AccessDataPathname = data + "/db";
  fs::create_directories(sqlite.AccessDataPathname);
  RunOn("SQLite", sqlite, customers, rounds);

  if (auto my = bench::MariaDbFromEnvironment("qwbench_" + std::to_string(::getpid()))) {
    RunOn("MariaDB", *my, customers, rounds);
    bench::DropMariaDbDatabase(*my);
  } else {
    std::printf("MariaDB: skipped (QW_MYSQL_PORT is not set)\n");
  }
  ServerConfig.Reset();
  fs::remove_all(fs::path(data).parent_path().parent_path());  // the temporary root
  return 0;
}
