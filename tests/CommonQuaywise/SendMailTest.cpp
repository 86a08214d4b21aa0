// SendMail and its queue: the real SMTP exchange against Debian's aiosmtpd on loopback
// (started by the test, stopped by its pid), the queue's bounds with a sender of the test's.
#include "CommonQuaywise/MailQueue.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/Cp1252Text.h"
#include "support/DataFolder.h"
#include "support/OutsidePeers.h"
#include "support/ShopEnvironment.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = test::PeersMissing(true);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ServerConfig.Set(std::make_unique<TServerConfig>(
        test::ShopEnvironment(data_.DataFolder(), data_.DataFolder())));
    ServerConfig->SmtpServer = "127.0.0.1";
    ServerConfig->SmtpAccount = "shop@example.it";
    ServerConfig->SmtpPassword = "Segreto 42!";
    ServerConfig->SmtpTimeout = 20;
  }
  void TearDown() override {
    if (ServerConfig.Exists()) {
      MailQueue().WaitIdle(30s);
      ServerConfig.Reset();
    }
  }

  test::ScopedDataFolder data_;
  test::TempDir dir_;
};

TEST_F(SendMailTest, TheMailArrivesExactlyAndTheCallerNeverWaits) {
  test::SmtpPeer peer(dir_);
  ASSERT_TRUE(peer.Started()) << peer.Log();
  ServerConfig->SmtpPort = peer.Port();
  const std::string subject = "Il tuo biglietto \x96 pi\xF9 caff\xE8 per 3\x80";
  const std::string body = "\rIl tuo codice \xE8 K7H2M9.\r\rGrazie e a presto!";
  {
    // Even with ServerLock held by the caller all along, the mail goes out: the exchange
    // needs no lock.
    ServerLockGuard lock(ServerLock());
    SendMail(subject, body, "Anna Bianchi <anna@example.org>, mario@example.it", "bar@example.it",
             "");
    ASSERT_TRUE(MailQueue().WaitIdle(30s));
  }
  auto mails = peer.Mails();
  ASSERT_EQ(mails.size(), 1u) << data_.Log() << peer.Log();
  auto& mail = mails[0].fields;
  EXPECT_EQ(mail["subject"], cp1252::ToUtf8(subject));
  EXPECT_EQ(mail["body"], cp1252::ToUtf8("\nIl tuo codice \xE8 K7H2M9.\n\nGrazie e a presto!\n"));
  EXPECT_EQ(mail["rcpt"], "anna@example.org, mario@example.it");
  EXPECT_EQ(mail["mailfrom"], "bar@example.it");
  EXPECT_EQ(data_.Log(), "") << "nothing failed";
}

TEST_F(SendMailTest, ARefusedConnectionIsLoggedAtLevelZero) {
  uint16_t port;
  {
    test::SilentListener gone;
    port = gone.Port();
  }
  ServerConfig->SmtpPort = port;
  SendMail("Subject", "Body", "anna@example.org", "bar@example.it", "");
  ASSERT_TRUE(MailQueue().WaitIdle(30s));
  std::string log = data_.Log();
  EXPECT_NE(log.find("Mail to anna@example.org not sent : SMTP 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\",\"0\"\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Segreto"), std::string::npos) << log;
}

TEST_F(SendMailTest, RowsWithALineBreakOrABadRecipientSendNothing) {
  test::SilentListener listener;
  ServerConfig->SmtpPort = listener.Port();
  struct Row {
    std::string subject, recipients, sender;
  } rows[] = {
      {"Hi\r\nBcc: all@example.org", "anna@example.org", "bar@example.it"},
      {"Hi\nthere", "anna@example.org", "bar@example.it"},
      {std::string("Hi\0there", 8), "anna@example.org", "bar@example.it"},
      {"Hi", "anna@example.org\r\nBcc: all@example.org", "bar@example.it"},
      {"Hi", "anna@example.org", "bar@example.it\rBcc: all@example.org"},
      {"Hi", "anna@example.org mario@example.it", "bar@example.it"},
      {"Hi", "", "bar@example.it"},
  };
  for (const auto& row : rows) {
    std::string before = data_.Log();
    SendMail(row.subject, "Body", row.recipients, row.sender, "");
    ASSERT_TRUE(MailQueue().WaitIdle(30s));
    EXPECT_FALSE(listener.SomeoneConnected()) << row.subject << " / " << row.recipients;
    std::string added = data_.Log().substr(before.size());
    EXPECT_NE(added.find("not sent : "), std::string::npos) << added;
    EXPECT_NE(added.find("\",\"0\"\r\n"), std::string::npos) << added;
  }
}

TEST_F(SendMailTest, TheHostArgumentOrTheSettingAndNoServerNoMail) {
  test::SmtpPeer peer(dir_);
  ASSERT_TRUE(peer.Started()) << peer.Log();
  ServerConfig->SmtpPort = peer.Port();
  ServerConfig->SmtpServer = "";
  SendMail("Subject", "Body", "anna@example.org", "bar@example.it", "");
  ASSERT_TRUE(MailQueue().WaitIdle(30s));
  EXPECT_NE(data_.Log().find("no SMTP server is set (SmtpServer)"), std::string::npos);
  EXPECT_TRUE(peer.Mails().empty());

  SendMail("Subject", "Body", "anna@example.org", "bar@example.it", " 127.0.0.1 ");
  ASSERT_TRUE(MailQueue().WaitIdle(30s));
  EXPECT_EQ(peer.Mails().size(), 1u) << data_.Log();
}

TEST(MailQueue, BoundedAndNeverBlockingAndStoppedWithinItsDrain) {
  test::ScopedDataFolder data;
  std::atomic<int> sent{0};
  std::atomic<bool> release{false};
  TMailQueue queue(
      [&](const SmtpSettings&, const TMailMessage&, std::stop_token stop) {
        // A server that holds every exchange until released or stopped.
        while (!release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
        if (stop.stop_requested()) throw ESmtpError("stopped");
        ++sent;
      },
      2);
  TMailMessage m{"bar@example.it", "anna@example.org", "s", "b"};
  auto started = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += queue.Push({}, m) ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "pushing never waits";
  // One is being sent, two wait; the rest were refused.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  EXPECT_FALSE(queue.WaitIdle(50ms));
  release = true;
  EXPECT_TRUE(queue.WaitIdle(10s));
  EXPECT_EQ(sent.load(), accepted);

  release = false;
  EXPECT_TRUE(queue.Push({}, m));
  EXPECT_TRUE(queue.Push({}, m));
  std::this_thread::sleep_for(50ms);
  started = std::chrono::steady_clock::now();
  size_t left = queue.Stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the held exchange is cut short";
  EXPECT_GE(left, 1u);
  EXPECT_FALSE(queue.Push({}, m)) << "stopped";
  EXPECT_NE(data.Log().find("Mail to anna@example.org not sent : the server stopped first"),
            std::string::npos)
      << data.Log();
}

}  // namespace
}  // namespace qw
