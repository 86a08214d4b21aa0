// Two real servers of one chain, each in a network namespace of the test bed, with
// Servers listing both: a customer of A logs in at B and is moved there, then back at A
// into his first row; A frozen, B's login of an unknown customer gives up after its bounded
// wait while B's other clients are answered meanwhile.
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/Md5.h"
#include "platform/Socket.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"
#include "support/SourceDir.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestBed.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using SteadyClock = std::chrono::steady_clock;

// One server of the chain: its data folder, its namespace, its process.
struct Node {
  std::string ns;
  std::string address;
  test::TempDir root;
  std::unique_ptr<test::ServerProcess> process;

  std::string Folder() const { return root.Path() + "/Torvanelle/Torvanelle Quaywise"; }
  std::string File(const std::string& name) const { return Folder() + "/" + name; }
  std::string Database() const {
    return Folder() + "/Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db";
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Log() const { return Read(File(kErrorLogName)) + Read(root.Path() + "/output.txt"); }

  void Prepare() {
    namespace fs = std::filesystem;
    fs::create_directories(File("Data Files"));
    for (const char* name : {"language.txt", "userlanguage.txt"})
      fs::copy_file(fs::path(test::SourceDir()) / "data" / name, File(name));
    fs::copy(test::SourceDir() + "/data/Scripts", File("Scripts"), fs::copy_options::recursive);
    std::ofstream ini(File("QuaywiseServer.ini"), std::ios::binary);
    ini << "[Misc]\r\nUseMultipleServers=1\r\n";
  }
  // Statements on the database; the server may run meanwhile.
  void Execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // The first column of the first row; empty when there is none.
  std::string Query(const std::string& sql) {
    const std::vector<std::string> row = test::FirstRow(Database(), sql);
    return row.empty() ? std::string() : row[0];
  }
};

// An offset that moves 9393 to a port free a moment ago, below the ephemeral range.
int FreeOffset() {
  for (uint16_t port = static_cast<uint16_t>(20000 + ::getpid() % 9000); port < 32000; port += 7) {
    try {
      TTcpSocket probe = TTcpSocket::Listen("0.0.0.0", port);
    } catch (const std::system_error&) {
      continue;
    }
    return port - 9393;
  }
  throw std::runtime_error("no free port");
}

class SiblingServersBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.Why().empty()) GTEST_SKIP() << bed_.Why();
    a_.ns = "gw";
    a_.address = "198.51.100.2";
    b_.ns = "inet";
    b_.address = "198.51.100.1";
    for (Node* n : {&a_, &b_}) n->Prepare();
    // The bed's gateway routes to nowhere: name look-ups there would wait for their
    // time-outs, so the resolvers are made unreachable at once.
    std::ifstream conf("/etc/resolv.conf");
    for (std::string line; std::getline(conf, line);)
      if (line.rfind("nameserver ", 0) == 0 && line.find(':') == std::string::npos)
        bed_.Exec(a_.ns, {"ip", "route", "add", "unreachable", line.substr(11) + "/32"});
  }
  void TearDown() override {
    for (Node* n : {&a_, &b_})
      if (n->process) {
        n->process->Signal(SIGCONT);
        n->process.reset();
      }
  }

  void Start(Node& n) {
    ASSERT_TRUE(bed_.Enter(n.ns));
    n.process = std::make_unique<test::ServerProcess>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUAYWISE_APPDATA", n.root.Path()},
                                           {"QUAYWISE_SYSTEMD_DIR", n.root.Path()},
                                           {kTestPortOffsetVariable, std::to_string(offset_)}},
        n.root.Path() + "/output.txt");
    bed_.Leave();
  }
  // A connection to a server's command port from inside its namespace.
  FrameClient Connect(Node& n) {
    EXPECT_TRUE(bed_.Enter(n.ns));
    auto c = FrameClient::ConnectWithin(Port(), 60s);
    bed_.Leave();
    if (!c) ADD_FAILURE() << "not listening\n" << n.Log();
    return c ? std::move(*c) : FrameClient();
  }
  void Stop(Node& n) {
    n.process->Signal(SIGTERM);
    auto status = n.process->WaitForExit(60s);
    ASSERT_TRUE(status) << "did not stop";
    n.process.reset();
  }
  uint16_t Port() const { return static_cast<uint16_t>(9393 + offset_); }

  // A workstation's hello, then the customer's login; the login's reply.
  static std::string LoginAt(FrameClient& c, const std::string& host, const std::string& login) {
    c.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
              "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE");
    return c.Request("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=" + host +
                         "\r\nIP=10.0.0.21\r\nLogin=" + login +
                         "\r\nPassword=" + ComputePasswordMD5("demo26"),
                     30s);
  }

  // Whether n's own connection to its sibling is open, as n itself tells a console in its
  // status block (its servers, itself included). The sibling's socket alone may be
  // established before n has taken the connection as open.
  bool SiblingConnected(Node& n) {
    FrameClient desk = Connect(n);
    desk.Send("TipoMessaggio=13\r\nTipoClient=8\r\nVersione=429\r\nHostName=desk");
    for (auto m = desk.Receive(30s); m; m = desk.Receive(30s))
      if (m->rfind("TipoMessaggio=200", 0) != 0)
        return m->find("\r\nNumServerMultipli=2\r\n") != std::string::npos;
    return false;
  }

  test::TestBed bed_{{"--no-services"}};
  int offset_ = FreeOffset();
  Node a_, b_;
};

TEST_F(SiblingServersBed, ACustomerMovesBetweenTwoServersAndAFrozenSiblingHoldsNobody) {
  // First starts make and seed both databases; then the chain is written into them and A's
  // demo customer becomes "ada", whom B does not know.
  for (Node* n : {&a_, &b_}) {
    Start(*n);
    Connect(*n).Close();
    Stop(*n);
    n->Execute(
        "INSERT INTO Servers (Name, Address, Code) VALUES ('A', '198.51.100.2', '1'), "
        "('B', '198.51.100.1', '2');");
  }
  a_.Execute("UPDATE Users SET Login='ada' WHERE Login='demo2026';");
  const std::string adaAtA = a_.Query("SELECT IDUser FROM Users WHERE Login='ada'");
  ASSERT_FALSE(adaAtA.empty());
  // A first, so that B's connection to it opens at once.
  Start(a_);
  Connect(a_).Close();
  Start(b_);
  FrameClient atB = Connect(b_);

  const std::string reply = LoginAt(atB, "PC-B1", "ada");
  EXPECT_EQ(reply.find("ErrorMsg="), std::string::npos) << reply << "\n" << b_.Log();
  EXPECT_EQ(b_.Query("SELECT Transfer FROM Users WHERE Login='ada'"), "0") << b_.Log();
  EXPECT_EQ(b_.Query("SELECT TransfersLog FROM Users WHERE Login='ada'")
                .rfind("IDUser=" + adaAtA + ";Mittente=1;Destinatario=2;", 0),
            0u);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return a_.Query("SELECT Transfer FROM Users WHERE IDUser=" + adaAtA) == "1"; }, 10s))
      << a_.Log();
  EXPECT_NE(a_.Query("SELECT TransfersLog FROM Users WHERE IDUser=" + adaAtA)
                .find("IDUser=" + adaAtA + ";Mittente=1;Destinatario=2;"),
            std::string::npos);

  // Back at A, once its reconnect timer opened its connection to B: his first row again.
  ASSERT_TRUE(test::WaitUntil([&] { return SiblingConnected(a_); }, 15s)) << a_.Log();
  FrameClient atA = Connect(a_);
  const std::string back = LoginAt(atA, "PC-A1", "ada");
  ASSERT_EQ(back.find("ErrorMsg="), std::string::npos) << back << "\n" << a_.Log();
  EXPECT_EQ(a_.Query("SELECT Count(*) FROM Users WHERE Login='ada'"), "1");
  EXPECT_EQ(a_.Query("SELECT Transfer FROM Users WHERE IDUser=" + adaAtA), "0");
  const std::string idAtB = b_.Query("SELECT IDUser FROM Users WHERE Login='ada'");
  const std::string log = a_.Query("SELECT TransfersLog FROM Users WHERE IDUser=" + adaAtA);
  EXPECT_NE(log.find("IDUser=" + idAtB + ";Mittente=2;Destinatario=1;"), std::string::npos) << log;
  EXPECT_TRUE(test::WaitUntil(
      [&] { return b_.Query("SELECT Transfer FROM Users WHERE Login='ada'") == "1"; }, 10s));

  // A frozen: B's question goes unanswered; B gives up after its bounded wait and serves
  // another workstation meanwhile. B asks only over its own connection to A: without it
  // (closed and not yet opened again by its reconnect timer) the refusal comes at once.
  ASSERT_TRUE(test::WaitUntil([&] { return SiblingConnected(b_); }, 15s)) << b_.Log();
  a_.process->Signal(SIGSTOP);
  FrameClient other = Connect(b_);
  const auto asked = SteadyClock::now();
  atB.Send(
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-B1\r\nIP=10.0.0.21\r\nLogin=nobody"
      "\r\nPassword=" +
      ComputePasswordMD5("demo26"));
  std::this_thread::sleep_for(200ms);
  const std::string hello = other.Request(
      "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-B2\r\nWINDOWS=FALSE\r\nVersione=450\r\n"
      "POSTLOGIN=FALSE");
  const auto served = SteadyClock::now() - asked;
  EXPECT_NE(hello.find("IDWorkstation="), std::string::npos) << hello;
  const auto refused = atB.Receive(30s);
  const auto waited = SteadyClock::now() - asked;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("ErrorMsg=", 0), 0u) << *refused;
  EXPECT_LT(served, waited);
  EXPECT_GE(waited, 1400ms) << b_.Log();
  EXPECT_LT(waited, 12s);
  a_.process->Signal(SIGCONT);
}

}  // namespace
}  // namespace qw
