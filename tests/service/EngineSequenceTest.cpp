#include "service/EngineSequence.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "support/DataFolder.h"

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

}  // namespace
}  // namespace qw
