// The consoles' two notices on a real command server over loopback: the notification of a
// customer's event (231) and the refresh notice with its sections (200).
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ServerConfig.h"
#include "sessions/SocketsManager.h"
#include "support/DataFolder.h"
#include "support/FrameClient.h"
#include "support/LoopCall.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// Message 231 reaches the consoles with an operator logged in, and no one else.
class ConsoleNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(std::make_unique<TServerConfig>());
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    server->RegisterHandler(253, [](TMessageContext& ctx) {
      ctx.Info()->IDOperator = 1;
      ctx.SendReply("IDOperator=1");
    });
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    loop_.Stop();
    thread_.join();
    SocketsManager.Reset();
    ServerConfig.Reset();
  }
  test::FrameClient Console(int idManager, bool logIn) {
    auto c = test::FrameClient::Connect(SocketsManager->Port());
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=" +
           std::to_string(idManager));
    EXPECT_TRUE(
        test::WaitUntil([&] { return SocketsManager->FindManagerSocket(idManager) != 0; }, 5s));
    if (logIn) {
      EXPECT_EQ(c.Request("TipoMessaggio=253\r\nLogin=op\r\nPassword=pw"), "IDOperator=1");
    }
    // The operator check's handler has finished once the loop runs this.
    test::RunOnLoop(loop_);
    return c;
  }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  std::thread thread_;
};

TEST_F(ConsoleNotificationTest, TheMessageCarriesCodeUserAndParameterInOrder) {
  struct Case {
    int32_t code, idUser;
    const char* param;
    const char* body;
  } cases[] = {
      {1, 42, "Customer pays cash only",
       "TipoMessaggio=231\r\nCodiceNotifica=1\r\nIDUser=42\r\nParam=Customer pays cash only"},
      {2, 42, "", "TipoMessaggio=231\r\nCodiceNotifica=2\r\nIDUser=42\r\nParam="},
      {8, 0, "93.184.216.34",
       "TipoMessaggio=231\r\nCodiceNotifica=8\r\nIDUser=0\r\nParam=93.184.216.34"},
      // A parameter cannot add lines (a note typed with line breaks, a hostile URL).
      {8, 7, "http://x/\r\nTipoMessaggio=253\nIDUser=1",
       "TipoMessaggio=231\r\nCodiceNotifica=8\r\nIDUser=7\r\nParam=http://x/"
       "TipoMessaggio=253IDUser=1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConsoleNotificationMessage(c.code, c.idUser, c.param), c.body) << c.code;

  auto a = Console(1, true);
  auto b = Console(2, true);
  auto anonymous = Console(3, false);
  NotifyConsoles(kNotifyCreditLow, 42, "");
  for (auto* c : {&a, &b})
    EXPECT_EQ(c->Receive(), "TipoMessaggio=231\r\nCodiceNotifica=3\r\nIDUser=42\r\nParam=");
  EXPECT_EQ(anonymous.Receive(300ms), std::nullopt);
}

// The refresh notice reaches the consoles with an operator logged in, with the low 16 bits
// of the sections.
TEST_F(ConsoleNotificationTest, TheRefreshNoticeCarriesTheSectionsAndTheStatusBlock) {
  auto a = Console(1, true);
  auto anonymous = Console(3, false);
  NotifyManagers(kSectionsCallCharged | 0x10000);
  const std::optional<std::string> notice = a.Receive();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->rfind("TipoMessaggio=200\r\nSections=37\r\nPMAvviati=0\r\n", 0), 0u) << *notice;
  EXPECT_EQ(anonymous.Receive(300ms), std::nullopt);
}

// The values the consoles know for the combinations the senders use.
TEST(ConsoleSections, TheCombinationsHaveTheirWireValues) {
  const struct {
    const char* name;
    int32_t sections, wire;
  } cases[] = {
      {"credit", kSectionsCredit, 5},
      {"session", kSectionsSession, 6},
      {"call started", kSectionsCallStarted, 6},
      {"call charged", kSectionsCallCharged, 37},
      {"workstation flags", kSectionsWorkstationFlags, 68},
      {"network", kSectionsNetwork, 69},
      {"task run", kSectionsTaskRun, 320},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sections, c.wire) << c.name;
}

}  // namespace
}  // namespace qw
