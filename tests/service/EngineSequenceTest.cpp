#include "service/EngineSequence.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MailQueue.h"
#include "platform/Socket.h"
#include "support/DataFolder.h"
#include "support/Occurrences.h"

namespace qw {
namespace {

class EngineSequenceTest : public ::testing::Test {
 protected:
  TEngineSequence::StartAction Record(const std::string& name, bool result = true) {
    return [this, name, result] {
      ran_.push_back(name);
      return result;
    };
  }
  void AttachAllEndingSteps() {
    seq_.AttachStart(StartStepId::Database, Record("Database"));
    seq_.AttachStart(StartStepId::Listening, Record("Listening"));
  }

  test::ScopedDataFolder data_;
  TEngineSequence seq_;
  std::vector<std::string> ran_;
};

TEST_F(EngineSequenceTest, StepsRunInTheirOrderWhateverTheAttachOrder) {
  seq_.AttachStart(StartStepId::Scheduler, Record("Scheduler"));
  seq_.AttachStart(StartStepId::SocketsManager, Record("SocketsManager"));
  seq_.AttachStart(StartStepId::DataFolders, Record("DataFolders"));
  AttachAllEndingSteps();
  EXPECT_TRUE(seq_.ServerEngineStart());
  EXPECT_EQ(ran_, (std::vector<std::string>{"DataFolders", "Database", "SocketsManager",
                                            "Listening", "Scheduler"}));
}

TEST_F(EngineSequenceTest, AGuardedFailureIsLoggedWithItsTextAndTheNextStepRuns) {
  AttachAllEndingSteps();
  seq_.AttachStart(StartStepId::SipEngine, []() -> bool { throw std::runtime_error("no port"); });
  seq_.AttachStart(StartStepId::WebEngine, []() -> bool { throw std::runtime_error("no theme"); });
  seq_.AttachStart(StartStepId::Cache, Record("Cache"));
  EXPECT_TRUE(seq_.ServerEngineStart());
  EXPECT_NE(data_.Log().find("\"WebEngine create error : no theme\""), std::string::npos);
  EXPECT_NE(data_.Log().find("\"GesSipEnginetoreOperatori init error : no port\""),
            std::string::npos);
  EXPECT_NE(std::find(ran_.begin(), ran_.end(), "Cache"), ran_.end());
}

TEST_F(EngineSequenceTest, TheThreeFatalStepsEndTheStart) {
  // Data folders: logged without the exception's message.
  seq_.AttachStart(StartStepId::DataFolders, []() -> bool { throw std::runtime_error("EACCES"); });
  seq_.AttachStart(StartStepId::SocketsManager, Record("SocketsManager"));
  AttachAllEndingSteps();
  EXPECT_FALSE(seq_.ServerEngineStart());
  EXPECT_TRUE(ran_.empty());
  EXPECT_NE(data_.Log().find("\"Error creating data folders\""), std::string::npos);
  EXPECT_EQ(data_.Log().find("EACCES"), std::string::npos);

  // Database: false ends before any engine is made.
  TEngineSequence db;
  db.AttachStart(StartStepId::Database, [] { return false; });
  bool engine = false;
  db.AttachStart(StartStepId::SocketsManager, [&] { return engine = true; });
  EXPECT_FALSE(db.ServerEngineStart());
  EXPECT_FALSE(engine);

  // Not listening: every engine was made, the cleaning and the scheduler do not run.
  TEngineSequence port;
  std::vector<std::string> order;
  port.AttachStart(StartStepId::Database, [] { return true; });
  port.AttachStart(StartStepId::SipEngine, [&] {
    order.push_back("Sip");
    return true;
  });
  port.AttachStart(StartStepId::Listening, [] { return false; });
  port.AttachStart(StartStepId::StartupCleanup, [&] {
    order.push_back("Cleanup");
    return true;
  });
  port.AttachStart(StartStepId::Scheduler, [&] {
    order.push_back("Scheduler");
    return true;
  });
  EXPECT_FALSE(port.ServerEngineStart());
  EXPECT_EQ(order, std::vector<std::string>{"Sip"});
}

TEST_F(EngineSequenceTest, MissingDatabaseOrListeningCountsAsFailure) {
  EXPECT_FALSE(seq_.ServerEngineStart());
  seq_.AttachStart(StartStepId::Database, [] { return true; });
  EXPECT_FALSE(seq_.ServerEngineStart());
  seq_.AttachStart(StartStepId::Listening, [] { return true; });
  EXPECT_TRUE(seq_.ServerEngineStart());
}

TEST_F(EngineSequenceTest, UnguardedStepsLetTheirExceptionOut) {
  AttachAllEndingSteps();
  seq_.AttachStart(StartStepId::StartupCleanup,
                   []() -> bool { throw std::runtime_error("db gone"); });
  EXPECT_THROW(seq_.ServerEngineStart(), std::runtime_error);
}

TEST_F(EngineSequenceTest, StopLogsEachFailureAndTheMiscGroupStopsAtItsFirst) {
  std::vector<std::string> order;
  seq_.AttachStop(StopStepId::SocketsManager, [] { throw std::runtime_error("close"); });
  seq_.AttachStop(StopStepId::WebEngine, [&] { order.push_back("WebEngine"); });
  seq_.AttachStop(StopStepId::SipEngine, [&] { order.push_back("Sip"); });
  seq_.AttachStop(StopStepId::ConnectionManager, [] { throw std::runtime_error("busy"); });
  seq_.AttachStop(StopStepId::GestoreOperatoriServer, [&] { order.push_back("Operators"); });
  seq_.ServerEngineStop();
  EXPECT_EQ(order, (std::vector<std::string>{"WebEngine", "Sip"}));
  EXPECT_NE(data_.Log().find("\"Free Engine [SocketsManager] error : close\""), std::string::npos);
  EXPECT_NE(data_.Log().find("\"Free Engine [Misc] error : busy\""), std::string::npos);
}

// Each step made to fail on its own: its own text and nothing else is logged, and the
// start goes on or ends as the step's guard says.
TEST_F(EngineSequenceTest, EachStartStepFailsWithItsOwnText) {
  enum Outcome { Logged, EndsWithText, EndsQuietly, Escapes };
  struct Case {
    StartStepId step;
    Outcome outcome;
    std::string text;  // the guard text before the exception's message
  } cases[] = {
      {StartStepId::DataFolders, EndsWithText, "Error creating data folders"},
      {StartStepId::Database, EndsQuietly, ""},
      {StartStepId::SocketsManager, Logged, "SocketsManager init error : "},
      {StartStepId::GestoreOperatoriServer, Logged, "GestoreOperatoriServer init error : "},
      {StartStepId::PrinterMonitorEngine, Logged, "PrinterMonitorEngine init error : "},
      {StartStepId::LocationsManager, Logged, "LocationsManager init error : "},
      {StartStepId::ConnectionManager, Logged, "ConnectionManager init error : "},
      {StartStepId::GestoreServerMultipli, Logged, "GestoreServerMultipli init error : "},
      {StartStepId::GestorePostazioni, Logged, "GestorePostazioni init error : "},
      {StartStepId::BridgeEngine, Logged, "BridgeEngine init error : "},
      {StartStepId::WebEngine, Logged, "WebEngine create error : "},
      {StartStepId::BridgeEngineStart, Logged, "BridgeEngine start error : "},
      {StartStepId::ConnectionManagerSetActive, Logged, "ConnectionManager init error : "},
      {StartStepId::GestoreCassa, Logged, "GestoreCassa init error : "},
      {StartStepId::Cache, Logged, "Cache init error : "},
      {StartStepId::SipEngine, Logged, "GesSipEnginetoreOperatori init error : "},
      {StartStepId::SocketsManagerOpen, Escapes, ""},
      {StartStepId::Listening, EndsQuietly, ""},
      {StartStepId::StartupCleanup, Escapes, ""},
      {StartStepId::CreditReset, Escapes, ""},
      {StartStepId::Scheduler, Logged, "Scheduler init error : "},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(StartStepId::Count));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.empty() ? std::to_string(static_cast<int>(c.step)) : c.text);
    test::WriteFile(data_.File(kErrorLogName), "");
    TEngineSequence seq;
    bool last = false;
    seq.AttachStart(StartStepId::Database, [] { return true; });
    seq.AttachStart(StartStepId::Listening, [] { return true; });
    // A step after the failing one shows whether the start went on.
    const StartStepId marker =
        c.step == StartStepId::Scheduler ? StartStepId::CreditReset : StartStepId::Scheduler;
    seq.AttachStart(marker, [&] { return last = true; });
    const std::string message = "failure of step " + std::to_string(static_cast<int>(c.step));
    if (c.outcome == EndsQuietly)
      seq.AttachStart(c.step, [] { return false; });
    else
      seq.AttachStart(c.step, [message]() -> bool { throw std::runtime_error(message); });
    switch (c.outcome) {
      case Logged:
        EXPECT_TRUE(seq.ServerEngineStart());
        EXPECT_TRUE(last);
        EXPECT_EQ(data_.Log().find(message), data_.Log().rfind(message));
        EXPECT_NE(data_.Log().find("\"" + c.text + message + "\""), std::string::npos)
            << data_.Log();
        break;
      case EndsWithText:
        EXPECT_FALSE(seq.ServerEngineStart());
        EXPECT_FALSE(last);
        EXPECT_NE(data_.Log().find("\"" + c.text + "\""), std::string::npos) << data_.Log();
        EXPECT_EQ(data_.Log().find(message), std::string::npos) << data_.Log();
        break;
      case EndsQuietly:
        EXPECT_FALSE(seq.ServerEngineStart());
        EXPECT_FALSE(last);
        EXPECT_EQ(data_.Log(), "");
        break;
      case Escapes:
        EXPECT_THROW(seq.ServerEngineStart(), std::runtime_error);
        EXPECT_FALSE(last);
        EXPECT_EQ(data_.Log(), "");
        break;
    }
    // Exactly one line, or none.
    const std::string log = data_.Log();
    const auto lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_EQ(lines, c.outcome == Logged || c.outcome == EndsWithText ? 1 : 0) << log;
  }
}

TEST_F(EngineSequenceTest, EachStopStepFailsWithItsOwnName) {
  const std::pair<StopStepId, const char*> cases[] = {
      {StopStepId::BridgeEngineTimer, "BridgeEngine"},
      {StopStepId::Scheduler, "Scheduler"},
      {StopStepId::SocketsManager, "SocketsManager"},
      {StopStepId::ConnectionManagerShutdown, "ConnectionManager"},
      {StopStepId::WebEngine, "WebEngine"},
      {StopStepId::BridgeEngine, "BridgeEngine"},
      {StopStepId::SipEngine, "Misc"},
      {StopStepId::ConnectionManager, "Misc"},
      {StopStepId::GestoreServerMultipli, "Misc"},
      {StopStepId::PrinterMonitorEngine, "Misc"},
      {StopStepId::Cache, "Misc"},
      {StopStepId::GestoreCassa, "Misc"},
      {StopStepId::GestoreOperatoriServer, "Misc"},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(StopStepId::Count));
  for (const auto& [step, name] : cases) {
    const std::string message = "failure of stop step " + std::to_string(static_cast<int>(step));
    SCOPED_TRACE(message);
    test::WriteFile(data_.File(kErrorLogName), "");
    TEngineSequence seq;
    seq.AttachStop(step, [message] { throw std::runtime_error(message); });
    seq.ServerEngineStop();
    EXPECT_EQ(data_.Log().find("\"Free Engine ["), data_.Log().rfind("\"Free Engine ["))
        << data_.Log();
    EXPECT_NE(
        data_.Log().find(std::string("\"Free Engine [") + name + "] error : " + message + "\""),
        std::string::npos)
        << data_.Log();
  }
}

// Mail still waiting at the stop gets its bounded chance, and each one that could not leave
// (the one held by a server that never answers, the one behind it) is logged.
TEST_F(EngineSequenceTest, TheStopGivesWaitingMailItsChanceAndLogsWhatIsLeft) {
  TTcpSocket silent = TTcpSocket::Listen("127.0.0.1", 0);  // accepts, never greets
  SmtpSettings settings;
  settings.server = "127.0.0.1";
  settings.port = silent.LocalPort();
  for (const char* to : {"anna@example.org", "bruno@example.org"})
    ASSERT_TRUE(MailQueue().Push(settings, {"bar@example.it", to, "ticket", "code"}));
  seq_.ServerEngineStop();
  const std::string log = data_.Log();
  for (const char* to : {"anna@example.org", "bruno@example.org"})
    EXPECT_EQ(test::Occurrences(
                  log, std::string("Mail to ") + to + " not sent : the server stopped first"),
              1u)
        << log;
  EXPECT_FALSE(MailQueue().Push(settings, {"bar@example.it", "anna@example.org", "s", "b"}));
}

}  // namespace
}  // namespace qw
