// The sibling servers over loopback: this server's federation against scripted siblings
// (listeners on 127.0.0.2 and 127.0.0.3) that answer honestly or lie, and the command
// server answering the siblings' requests only for configured siblings' addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "LoginSupport.h"
#include "platform/EventLoop.h"
#include "sessions/GestoreServerMultipli.h"
#include "sessions/SessionsEngines.h"
#include "sessions/SocketsManager.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

constexpr int32_t kOwnCode = 1;
constexpr int32_t kSiblingCode = 12;
constexpr int32_t kRemoteId = 77;

// A sibling's command port as a test scripts it: accepts the federation's connection.
class ScriptedSibling {
 public:
  ScriptedSibling(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + std::string(address));
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedSibling() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  // The federation's connection, once it came (its first frame, the server list, read).
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer = FrameClient::Adopt(c);
    list = peer.Receive(5s).value_or("");
    return true;
  }

  // Answers the next request with these chunks, in turn, on a thread of its own.
  void AnswerNext(std::vector<std::string> chunks) {
    responder_ = std::thread([this, chunks = std::move(chunks)] {
      request = peer.Receive(5s).value_or("");
      for (const std::string& chunk : chunks) {
        peer.SendRaw(chunk);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void Join() {
    if (responder_.joinable()) responder_.join();
  }

  FrameClient peer;
  std::string list;
  std::string request;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread responder_;
};

std::string Frame(const std::string& body) {
  return FrameMessage(body);
}

// A sibling's answer 40 for login, with extra lines.
std::string UserAnswer(const std::string& login, const std::string& extra = "",
                       const std::string& balance = "1250") {
  return "TipoMessaggio=40\r\nIDUser=" + std::to_string(kRemoteId) + "\r\nLogin=" + login +
         "\r\nPassword=secret\r\nPasswordMD5=" + ComputePasswordMD5("secret") +
         "\r\nName=Ada\r\nLastName=Lovelace\r\nUserType=0\r\nNavigationMode=1\r\nLanguage=2"
         "\r\nAvailableKB=0\r\nNote=first\xA7second\r\n" +
         extra + "Balance=" + balance + "\r\nNomePianoTariffario=Plan\r\nNomeGruppo=Customers\r\n";
}

class SiblingServersTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    first_ = std::make_unique<ScriptedSibling>("127.0.0.2", 0);
    second_ = std::make_unique<ScriptedSibling>("127.0.0.3", first_->Port());
    AddServer("Here", "127.0.0.1", kOwnCode);
    AddServer("First", "127.0.0.2", kSiblingCode);
    AddServer("Second", "127.0.0.3", 3);
    std::filesystem::create_directories(GetDocumentImagesFolder());

    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterSiblingMessages(*server);
    WireSocketsManager(*server);
    InstallSiblingCheck(server->Gate());
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
    {
      ServerLockGuard lock(ServerLock());
      TGestoreServerMultipli::TOptions options;
      options.port = first_->Port();
      options.ownAddresses = {"127.0.0.1"};
      options.usePublicAddress = false;
      options.reconnectInterval = 200ms;
      GestoreServerMultipli.Set(std::make_unique<TGestoreServerMultipli>(loop_, options, true));
    }
    ASSERT_TRUE(first_->Accept());
    ASSERT_TRUE(second_->Accept());
    ASSERT_TRUE(BothConnected(5s));
  }
  void TearDown() override {
    if (first_) first_->Join();
    if (second_) second_->Join();
    GestoreServerMultipli.Reset();
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    SocketsManager.Reset();
    first_.reset();
    second_.reset();
    LoginTest::TearDown();
  }

  // Whether both siblings' connections are open within the time given.
  static bool BothConnected(std::chrono::milliseconds within) {
    return test::WaitUntil([] { return GestoreServerMultipli->CountConnected() == 2; }, within);
  }
  void AddServer(const std::string& name, const std::string& address, int32_t code) {
    TDbRecord r;
    r.Set("Name", name);
    r.Set("Address", address);
    r.Set("Code", std::to_string(code));
    Insert("Servers", r);
  }
  // The second sibling knows nobody.
  void SecondKnowsNobody(const std::string& answer = "TipoMessaggio=41\r\n") {
    second_->AnswerNext({Frame(answer)});
  }
  bool AskLogin(const std::string& login) {
    ServerLockGuard lock(ServerLock());
    return GestoreServerMultipli->AskLogin(login, ComputePasswordMD5("secret"));
  }
  int64_t UsersNamed(const std::string& login) {
    return Scalar("Select Count(*) From Users Where Login='" + login + "'").AsInteger();
  }
  TDbValue Column(int32_t idUser, const std::string& column) {
    return Scalar("Select " + column + " From Users Where IDUser=" + std::to_string(idUser));
  }
  int32_t IdOf(const std::string& login) {
    return static_cast<int32_t>(
        Scalar("Select Max(IDUser) From Users Where Login='" + login + "'").AsInteger());
  }

  EventLoop loop_;
  std::thread thread_;
  std::unique_ptr<ScriptedSibling> first_, second_;
};

TEST_P(SiblingServersTest, EachSiblingGetsTheWholeServerListWhenItsConnectionOpens) {
  TEnStringList list(first_->list);
  EXPECT_EQ(list.Values("TipoMessaggio"), "43");
  EXPECT_EQ(list.Values("NumeroServer"), "3");
  EXPECT_EQ(list.Values("Server1.Address"), "127.0.0.1");
  EXPECT_EQ(list.Values("Server3.Code"), "3");
  EXPECT_EQ(second_->list, first_->list);
  EXPECT_EQ(GestoreServerMultipli->OwnCode(), kOwnCode);
  const std::string status = SocketsManager->GetStatusBlock();
  EXPECT_NE(status.find("NumServerMultipli=3\r\n"), std::string::npos) << status;
}

// A sibling's honest answer, split over three reads, is imported: the balance in cents,
// the note's lines, the plan and group by name, one transfer record, and 42 goes back.
TEST_P(SiblingServersTest, AnAnswerSplitOverThreeReadsIsImportedAndTakenOver) {
  const std::string frame = Frame(UserAnswer("ada"));
  first_->AnswerNext({frame.substr(0, 7), frame.substr(7, 40), frame.substr(47)});
  SecondKnowsNobody();
  ASSERT_TRUE(AskLogin("ada"));
  first_->Join();
  EXPECT_EQ(TEnStringList(first_->request).Values("Login"), "ada") << first_->request;
  const int32_t id = IdOf("ada");
  ASSERT_GT(id, 0);
  EXPECT_EQ(Balance(id), Money::FromDouble(12.50));
  EXPECT_EQ(Column(id, "Note").AsString(), "first\rsecond");
  EXPECT_EQ(Column(id, "IDWeeklyRatePlan").AsInteger(), plan_);
  EXPECT_EQ(Column(id, "IDGroup").AsInteger(), group_);
  EXPECT_FALSE(GetFieldBool(Column(id, "Transfer")));
  const std::string log = Column(id, "TransfersLog").AsString();
  EXPECT_EQ(log.rfind("IDUser=77;Mittente=12;Destinatario=1;", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with("\r\n")) << log;
  const auto takeover = first_->peer.Receive(5s);
  ASSERT_TRUE(takeover);
  EXPECT_EQ(*takeover, "TipoMessaggio=42\r\nIDUser=77\r\nCodiceServerRemoto=1\r\n");
}

// Lying answers and foreign frames: nothing is imported or written wrongly, and the
// request still ends as soon as every sibling answered.
TEST_P(SiblingServersTest, LyingAnswersImportNothingWrongly) {
  const int32_t bob = AddUser("bob");
  // Ada moved away from here once (her row stays, marked moved).
  const int32_t adaHere = AddUser("ada", [](TDbRecord& u) {
    SetFieldBool(u, "Transfer", true);
    u.Set("Name", "Old");
  });
  const std::string no = Frame("TipoMessaggio=41\r\n");
  const std::string hostile =
      "Logged=1\r\nIDUser`=1; Drop Table Users; --=x\r\nName` = 'x'=y\r\nNotAColumn=1\r\n";
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    bool imported;
  } cases[] = {
      {"a frame of another type and the answer in one read",
       {Frame("TipoMessaggio=38\r\nTrovato=TRUE\r\n") + Frame(UserAnswer("ada"))},
       true},
      {"the user of another login", {Frame(UserAnswer("eve")) + no}, false},
      {"a balance that is no whole number", {Frame(UserAnswer("ada", "", "12.5"))}, false},
      {"hostile column names", {Frame(UserAnswer("ada", hostile))}, true},
      {"a record of sender 12 against this server's code 1",
       {Frame(UserAnswer("ada", "TransfersLog=IDUser=" + std::to_string(adaHere) +
                                    ";Mittente=12;Destinatario=1;\r\n"))},
       true},
      {"a record sending back another customer's row",
       {Frame(UserAnswer("ada", "TransfersLog=IDUser=" + std::to_string(bob) +
                                    ";Mittente=1;Destinatario=12;\r\n"))},
       true},
      {"a header that is no length", {"MSGLENGTH=x\r\n" + no}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db().ExecSQL("Delete From Users Where Login='ada' And IDUser<>?", {adaHere});
    first_->AnswerNext(c.chunks);
    SecondKnowsNobody();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AskLogin("ada"), c.imported);
    first_->Join();
    second_->Join();
    if (c.imported) (void)first_->peer.Receive(2s);  // its 42
    EXPECT_EQ(UsersNamed("eve"), 0);
    EXPECT_EQ(Column(bob, "Name").AsString(), "Ada");
    EXPECT_EQ(Column(bob, "Login").AsString(), "bob");
    EXPECT_EQ(Column(adaHere, "Name").AsString(), "Old");
    EXPECT_TRUE(GetFieldBool(Column(adaHere, "Transfer")));
    EXPECT_EQ(UsersNamed("ada"), c.imported ? 2 : 1);
    if (c.imported) {
      const int32_t id = IdOf("ada");
      EXPECT_FALSE(Column(id, "Logged").AsBoolean());
      EXPECT_EQ(Column(id, "Name").AsString(), "Ada");
    }
    if (std::string(c.what).starts_with("a header")) {
      // The broken connection is dropped and made again by the reconnect timer.
      EXPECT_TRUE(first_->peer.ClosedByPeer(2s));
      ASSERT_TRUE(first_->Accept());
      EXPECT_TRUE(BothConnected(8s));
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "ends on the answers";
    }
  }
  EXPECT_GT(Scalar("Select Count(*) From Users").AsInteger(), 0) << "the table is still there";
}

TEST_P(SiblingServersTest, TheFirstRowIsTakenBackOnlyForItsOwnCustomer) {
  const int32_t adaHere = AddUser("ada", [](TDbRecord& u) {
    SetFieldBool(u, "Transfer", true);
    u.Set("TransfersLog", "IDUser=5;Mittente=12;Destinatario=1;\r\n");
  });
  first_->AnswerNext({Frame(UserAnswer("ada", "TransfersLog=IDUser=" + std::to_string(adaHere) +
                                                  ";Mittente=1;Destinatario=12;\r\n"))});
  SecondKnowsNobody();
  ASSERT_TRUE(AskLogin("ada"));
  EXPECT_EQ(UsersNamed("ada"), 1);
  EXPECT_FALSE(GetFieldBool(Column(adaHere, "Transfer")));
  EXPECT_EQ(Balance(adaHere), Money::FromDouble(12.50));
  const std::string log = Column(adaHere, "TransfersLog").AsString();
  EXPECT_EQ(log.find("IDUser=77;Mittente=12;Destinatario=1;"), log.find("\r\n") + 2) << log;
}

TEST_P(SiblingServersTest, OnlyTrovatoTrueMeansTheLoginExists) {
  const std::string no = Frame("TipoMessaggio=38\r\nTrovato=FALSE\r\n");
  const struct {
    std::string first, second;
    bool exists;
  } cases[] = {
      {Frame("TipoMessaggio=38\r\nTrovato=FALSE\r\nNote=TRUE\r\n"), no, false},
      // An answer of another type is no answer; the sibling's next one counts.
      {Frame("TipoMessaggio=39\r\nTrovato=TRUE\r\n") + no, no, false},
      {no, Frame("TipoMessaggio=38\r\nTrovato=TRUE\r\n"), true},
  };
  for (const auto& c : cases) {
    first_->AnswerNext({c.first});
    second_->AnswerNext({c.second});
    const auto started = std::chrono::steady_clock::now();
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(GestoreServerMultipli->AskLoginExists("ada"), c.exists) << c.first;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "ends on the answers";
    first_->Join();
    second_->Join();
    EXPECT_EQ(first_->request, "TipoMessaggio=37\r\nLogin=ada\r\n");
  }
}

TEST_P(SiblingServersTest, AnImageIsStoredOnlyForTheUserAskedAndWithItsLength) {
  auto answer = [](int initial, int final, const std::string& length, const std::string& data) {
    return Frame("TipoMessaggio=45\r\nIDUtenteIniziale=" + std::to_string(initial) +
                 "\r\nIDUtenteFinale=" + std::to_string(final) +
                 "\r\nFronte=TRUE\r\nImageLength=" + length + "\r\nImageData=" + data + "\r\n");
  };
  const std::string file = GetDocumentImageFileName(9, true);
  const struct {
    std::string reply;
    bool stored;
  } cases[] = {
      // Another user's image, or one for another local user; then an empty answer.
      {answer(8, 9, "4", "JPEG") + answer(5, 9, "0", ""), false},
      {answer(5, 10, "4", "JPEG") + answer(5, 9, "0", ""), false},
      {answer(5, 9, "9", "JPEG"), false},  // a length that is not the bytes'
      {answer(5, 9, "6", "JP\r\nEG"), true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    first_->AnswerNext({c.reply});
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(GestoreServerMultipli->AskDocumentImage(5, 9, 0, true), c.stored) << c.reply;
    first_->Join();
    EXPECT_EQ(std::filesystem::exists(file), c.stored) << c.reply;
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JP\r\nEG");

  // A console's 229: the sibling that the first transfer record names is asked.
  std::filesystem::remove(file);
  first_->AnswerNext({answer(5, 9, "4", "JPEG")});
  {
    ServerLockGuard lock(ServerLock());
    TEnStringList request;
    request.Add("IDUser", "9");
    request.Add("Fronte", "TRUE");
    request.Add("TransfersLog", "IDUser=5;Mittente=12;Destinatario=1;\r\nIDUser=6;Mittente=3;");
    FetchMovedUserImage(request);
  }
  first_->Join();
  EXPECT_EQ(TEnStringList(first_->request).Values("IDUtenteIniziale"), "5");
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The sibling's requests on this server's command port: answered for configured siblings'
// addresses only; answers sent to it are no replies; 42 only for a user given to that
// sibling in its own name.
TEST_P(SiblingServersTest, TheSiblingsRequestsAreAnsweredOnlyForSiblings) {
  const int32_t ada = AddUser("ada");
  const uint16_t port = SocketsManager->Port();
  FrameClient stranger = FrameClient::ConnectFrom(port, "127.0.0.5");
  EXPECT_EQ(stranger.Request("TipoMessaggio=37\r\nLogin=ada").rfind("ErrorMsg=", 0), 0u);
  stranger.Send("TipoMessaggio=40\r\nIDUser=1\r\nLogin=mallory\r\nBalance=100");
  FrameClient sibling = FrameClient::ConnectFrom(port, "127.0.0.2");
  EXPECT_EQ(sibling.Request("TipoMessaggio=37\r\nLogin=ada"),
            "TipoMessaggio=38\r\nTrovato=TRUE\r\n");
  EXPECT_EQ(sibling.Request("TipoMessaggio=39\r\nLogin=ada\r\nPassword=wrong"),
            "TipoMessaggio=41\r\n");
  // Not given yet: the takeover changes nothing.
  sibling.Send("TipoMessaggio=42\r\nIDUser=" + std::to_string(ada) + "\r\nCodiceServerRemoto=12");
  const std::string answer =
      sibling.Request("TipoMessaggio=39\r\nLogin=ada\r\nPassword=" + ComputePasswordMD5("secret"));
  TEnStringList values(answer);
  EXPECT_EQ(values.Values("TipoMessaggio"), "40");
  EXPECT_EQ(values.Values("Balance"), "1000");
  EXPECT_EQ(values.Values("NomeGruppo"), "Customers");
  EXPECT_FALSE(GetFieldBool(Column(ada, "Transfer")));
  // Given, but claimed under another sibling's code, or by another sibling: nothing.
  sibling.Send("TipoMessaggio=42\r\nIDUser=" + std::to_string(ada) + "\r\nCodiceServerRemoto=3");
  FrameClient other = FrameClient::ConnectFrom(port, "127.0.0.3");
  other.Send("TipoMessaggio=42\r\nIDUser=" + std::to_string(ada) + "\r\nCodiceServerRemoto=3");
  other.Send("TipoMessaggio=44\r\nIDUtenteIniziale=x\r\nIDUtenteFinale=1\r\nFronte=TRUE\r\n");
  EXPECT_EQ(other.Request("TipoMessaggio=37\r\nLogin=nobody"),
            "TipoMessaggio=38\r\nTrovato=FALSE\r\n")
      << "the image of no number had no answer";
  EXPECT_FALSE(GetFieldBool(Column(ada, "Transfer")));
  EXPECT_EQ(UsersNamed("mallory"), 0);
  sibling.Send("TipoMessaggio=42\r\nIDUser=" + std::to_string(ada) + "\r\nCodiceServerRemoto=12");
  const std::string image =
      sibling.Request("TipoMessaggio=44\r\nIDUtenteIniziale=" + std::to_string(ada) +
                      "\r\nIDUtenteFinale=3\r\nFronte=FALSE\r\n");
  EXPECT_NE(image.find("ImageLength=0\r\nImageData=\r\n"), std::string::npos) << image;
  EXPECT_TRUE(GetFieldBool(Column(ada, "Transfer")));
  const std::string log = Column(ada, "TransfersLog").AsString();
  EXPECT_EQ(log.rfind("IDUser=" + std::to_string(ada) + ";Mittente=1;Destinatario=12;", 0), 0u)
      << log;
}

// 43 is taken only by a server that knows no sibling, and only from a list sender.
TEST_P(SiblingServersTest, AServerListIsTakenOnlyFromAListSenderWhileNoSiblingIsKnown) {
  const uint16_t port = SocketsManager->Port();
  const std::string list =
      "TipoMessaggio=43\r\nNumeroServer=2\r\nServer1.Name=X\r\nServer1.Address=127.0.0.1\r\n"
      "Server1.Code=12\r\nServer2.Name=Y\r\nServer2.Address=127.0.0.9\r\nServer2.Code=9\r\n";
  auto rows = [&] { return Scalar("Select Count(*) From Servers").AsInteger(); };
  ServerConfig->SiblingListSenders = "127.0.0.6";
  // Siblings known: nothing, even from a sibling.
  FrameClient::ConnectFrom(port, "127.0.0.2").Send(list);
  {
    ServerLockGuard lock(ServerLock());
    Db().ExecSQL("Delete From Servers");
    GestoreServerMultipli->LoadServers();
  }
  ASSERT_EQ(GestoreServerMultipli->SiblingCount(), 0);
  FrameClient anyone = FrameClient::ConnectFrom(port, "127.0.0.5");
  EXPECT_EQ(anyone.Request(list).rfind("ErrorMsg=", 0), 0u);
  FrameClient sender = FrameClient::ConnectFrom(port, "127.0.0.6");
  std::string tooMany = "TipoMessaggio=43\r\nNumeroServer=65\r\n";
  sender.Send(tooMany);
  EXPECT_EQ(rows(), 0);
  sender.Send(list);
  EXPECT_TRUE(test::WaitUntil([&] { return rows() >= 2; }, 5s));
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(ServerConfig->UseMultipleServers);
  EXPECT_EQ(GestoreServerMultipli->SiblingCount(), 1);
}

// The customer login asks the siblings for a login it does not know, and logs the
// imported customer in.
TEST_P(SiblingServersTest, ACustomerOfASiblingLogsInHere) {
  ServerConfig->UseMultipleServers = true;
  first_->AnswerNext({Frame(UserAnswer("ada"))});
  SecondKnowsNobody();
  TLoginRequest r = AtWorkstation("ada", AddWorkstation("PC-1"));
  std::string reply;
  EXPECT_GE(Login(r, reply), 0) << reply;
  EXPECT_EQ(UsersNamed("ada"), 1);
  // A wrong password is not imported on the siblings' word alone.
  first_->Join();
  second_->Join();
  (void)first_->peer.Receive(2s);
  first_->AnswerNext({Frame(UserAnswer("eve")), Frame("TipoMessaggio=41\r\n")});
  SecondKnowsNobody();
  TLoginRequest e = AtWorkstation("ada2", AddWorkstation("PC-2"));
  EXPECT_LT(Login(e, reply), 0);
  EXPECT_EQ(UsersNamed("ada2"), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SiblingServersTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         test::KindName);

}  // namespace
}  // namespace qw
