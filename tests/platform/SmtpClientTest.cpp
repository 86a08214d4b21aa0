// The SMTP client against Debian's aiosmtpd, started by each test on a loopback port and
// stopped by its pid: plain, and with STARTTLS and AUTH required.
#include "platform/SmtpClient.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/Cp1252Text.h"
#include "support/OutsidePeers.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    missing_ = test::PeersMissing(true);
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }
  SmtpSettings To(uint16_t port) {
    SmtpSettings s;
    s.server = "127.0.0.1";
    s.port = port;
    s.connectTimeout = 5s;
    s.timeout = 20s;
    return s;
  }
  test::TempDir dir_;
  std::string missing_;
};

TEST_F(SmtpClientTest, SubjectBodyAndRecipientsArriveExactly) {
  test::SmtpPeer peer(dir_);
  ASSERT_TRUE(peer.Started()) << peer.Log();

  TMailMessage m;
  m.from = "Bar Caff\xE8 <bar@example.it>";
  m.recipients =
      "Mario Rossi <mario@example.it>, anna@example.org; \"Bianchi, Lia\" <lia@example.com>";
  m.subject = "Il tuo biglietto \x96 caff\xE8 e brioche: 3\x80, pi\xF9 \x93speciale\x94";
  m.body = "Codice: ABC123.\r\rGrazie per l'acquisto \xE0 presto!\r\n.\r\n" +
           std::string(150, 'x') + " fine riga \r\n=3D non \xE8 un codice";
  ASSERT_NO_THROW(SendSmtpMail(To(peer.Port()), m));

  m.subject = "\xE0\xE8\xEC\xF2\xF9";
  m.body = "\xE0\xE8\xEC\xF2\xF9\xE0\xE8\xEC\xF2\xF9\xC0\xC8";  // goes as base64
  m.recipients = "anna@example.org";
  ASSERT_NO_THROW(SendSmtpMail(To(peer.Port()), m));

  auto mails = peer.Mails();
  ASSERT_EQ(mails.size(), 2u) << peer.Log();
  auto& first = mails[0].fields;
  EXPECT_EQ(
      first["subject"],
      cp1252::ToUtf8("Il tuo biglietto \x96 caff\xE8 e brioche: 3\x80, pi\xF9 \x93speciale\x94"));
  EXPECT_EQ(first["body"],
            cp1252::ToUtf8("Codice: ABC123.\n\nGrazie per l'acquisto \xE0 presto!\n.\n" +
                           std::string(150, 'x') + " fine riga \n=3D non \xE8 un codice\n"));
  EXPECT_EQ(first["rcpt"], "mario@example.it, anna@example.org, lia@example.com");
  EXPECT_EQ(first["mailfrom"], "bar@example.it");
  EXPECT_EQ(first["from"], cp1252::ToUtf8("Bar Caff\xE8 <bar@example.it>"));
  EXPECT_EQ(first["to"],
            "Mario Rossi <mario@example.it>, anna@example.org, \"Bianchi, Lia\" <lia@example.com>");
  EXPECT_EQ(first["charset"], "utf-8");
  EXPECT_EQ(first["cte"], "quoted-printable");

  auto& second = mails[1].fields;
  EXPECT_EQ(second["subject"], cp1252::ToUtf8("\xE0\xE8\xEC\xF2\xF9"));
  EXPECT_EQ(second["body"], cp1252::ToUtf8("\xE0\xE8\xEC\xF2\xF9\xE0\xE8\xEC\xF2\xF9\xC0\xC8\n"));
  EXPECT_EQ(second["cte"], "base64");
  EXPECT_EQ(second["rcpt"], "anna@example.org");
}

TEST_F(SmtpClientTest, ARefusedConnectionReturnsWithAReason) {
  uint16_t port;
  {
    test::SilentListener closed;  // a port that was ours: nothing listens there afterwards
    port = closed.Port();
  }
  TMailMessage m{"shop@example.it", "anna@example.org", "Subject", "Body"};
  auto started = std::chrono::steady_clock::now();
  try {
    SendSmtpMail(To(port), m);
    ADD_FAILURE() << "sent to a closed port";
  } catch (const ESmtpError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SmtpClientTest, AServerThatNeverAnswersIsLeftAtTheTimeout) {
  test::SilentListener silent;
  SmtpSettings s = To(silent.Port());
  s.timeout = 1s;
  TMailMessage m{"shop@example.it", "anna@example.org", "Subject", "Body"};
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(SendSmtpMail(s, m), ESmtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(SmtpClientTest, AHeaderWithALineBreakSendsNothing) {
  test::SilentListener listener;
  const TMailMessage rows[] = {
      {"shop@example.it", "anna@example.org", "Hi\r\nBcc: all@example.org", "Body"},
      {"shop@example.it", "anna@example.org\r\nBcc: all@example.org", "Subject", "Body"},
      {"shop@example.it\nBcc: all@example.org", "anna@example.org", "Subject", "Body"},
      {"shop@example.it", "anna@example.org bob@example.org", "Subject", "Body"},
  };
  for (const auto& m : rows) {
    EXPECT_THROW(SendSmtpMail(To(listener.Port()), m), EMailError) << m.subject;
    EXPECT_FALSE(listener.SomeoneConnected()) << "no connection was even opened";
  }
}

TEST_F(SmtpClientTest, TheServerNameMustBeAHostName) {
  TMailMessage m{"shop@example.it", "anna@example.org", "Subject", "Body"};
  for (const char* server : {"", "host name", "evil/path", "user@host", "-x"}) {
    SmtpSettings s = To(25);
    s.server = server;
    EXPECT_THROW(SendSmtpMail(s, m), ESmtpError) << server;
  }
}

class SmtpTlsTest : public SmtpClientTest {
 protected:
  void SetUp() override {
    SmtpClientTest::SetUp();
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(certs_.Make(dir_, error)) << error;
  }
  SmtpSettings Secure(uint16_t port) {
    SmtpSettings s = To(port);
    s.account = "shop@example.it";
    s.password = "Segreto 42!";
    s.requireTls = true;
    s.caFile = certs_.caFile;
    return s;
  }
  test::TestCertificates certs_;
};

TEST_F(SmtpTlsTest, AuthOverStartTlsWorksAndAWrongPasswordDoesNot) {
  test::SmtpPeer peer(dir_, &certs_, {"shop@example.it", "Segreto 42!"});
  ASSERT_TRUE(peer.Started()) << peer.Log();
  TMailMessage m{"shop@example.it", "anna@example.org", "Ricevuta \xE8", "Grazie"};

  ASSERT_NO_THROW(SendSmtpMail(Secure(peer.Port()), m)) << peer.Log();
  SmtpSettings opportunistic = Secure(peer.Port());
  opportunistic.requireTls = false;  // offered, so used all the same
  ASSERT_NO_THROW(SendSmtpMail(opportunistic, m)) << peer.Log();
  EXPECT_NE(peer.Log().find("accepted"), std::string::npos) << peer.Log();

  SmtpSettings wrong = Secure(peer.Port());
  wrong.password = "Sbagliato 43!";
  try {
    SendSmtpMail(wrong, m);
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const ESmtpError& e) {
    EXPECT_EQ(std::string(e.what()).find("Sbagliato"), std::string::npos) << e.what();
  }
  auto mails = peer.Mails();
  ASSERT_EQ(mails.size(), 2u) << peer.Log();
  EXPECT_EQ(mails[0].fields["subject"], cp1252::ToUtf8("Ricevuta \xE8"));
  EXPECT_NE(peer.Log().find("refused"), std::string::npos) << peer.Log();
}

TEST_F(SmtpTlsTest, AnUnverifiedServerGetsNothing) {
  test::SmtpPeer peer(dir_, &certs_, {"shop@example.it", "Segreto 42!"});
  ASSERT_TRUE(peer.Started()) << peer.Log();
  TMailMessage m{"shop@example.it", "anna@example.org", "Subject", "Body"};
  SmtpSettings otherAuthority = Secure(peer.Port());
  otherAuthority.caFile = certs_.otherCaFile;
  EXPECT_THROW(SendSmtpMail(otherAuthority, m), ESmtpError);
  SmtpSettings systemAuthorities = Secure(peer.Port());
  systemAuthorities.caFile.clear();
  EXPECT_THROW(SendSmtpMail(systemAuthorities, m), ESmtpError);
  EXPECT_TRUE(peer.Mails().empty());
  EXPECT_EQ(peer.Log().find("AUTH"), std::string::npos) << "no password was offered";
}

TEST_F(SmtpTlsTest, RequiredTlsRefusesAServerWithoutStartTls) {
  test::SmtpPeer plain(dir_);
  ASSERT_TRUE(plain.Started()) << plain.Log();
  TMailMessage m{"shop@example.it", "anna@example.org", "Subject", "Body"};
  EXPECT_THROW(SendSmtpMail(Secure(plain.Port()), m), ESmtpError);
  EXPECT_TRUE(plain.Mails().empty());
}

}  // namespace
}  // namespace qw
