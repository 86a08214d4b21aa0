#include "CommonQuaywise/ErrorLog.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FormatSettings.h"
#include "support/DataFolder.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// The CR LF ended lines of a log text.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    out.push_back(text.substr(start, end - start));
  return out;
}

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFormatSettings fs;
    fs.ShortDateFormat = "dd/mm/yyyy";
    fs.DateSeparator = '/';
    SetFormatSettings(fs);
  }
  void TearDown() override { SetFormatSettings(TFormatSettings()); }

  test::ScopedDataFolder data_;
};

TEST_F(ErrorLogTest, LineFormat) {
  TDateTime when = EncodeDateTime({2026, 3, 4, 9, 5, 7, 0});
  struct Case {
    std::string message;
    int level;
    std::string line;
  } cases[] = {
      {"Disk full", 0, "\"04/03/2026 9:05:07\",\"Disk full\",\"0\""},
      {"a\r\nb", 1, "\"04/03/2026 9:05:07\",\"a  b\",\"1\""},
      {"say \"hi\"", 0, "\"04/03/2026 9:05:07\",\"say \"hi\"\",\"0\""},
      {"lone\rcr\nlf", 2, "\"04/03/2026 9:05:07\",\"lone cr lf\",\"2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.message, c.level, when), c.line);
  // At exactly midnight the time is left out.
  EXPECT_EQ(FormatLogLine("x", 0, EncodeDate(2026, 3, 4)), "\"04/03/2026\",\"x\",\"0\"");
}

TEST_F(ErrorLogTest, AppendsCrLfLinesAndSkipsDiagnosticsWhenNotVerbose) {
  LogServerError("first", kLogError);
  LogServerError("hidden", kLogDiagnostic);
  LogServerError("second", kLogNotice);
  std::string log = data_.Log();
  EXPECT_NE(log.find("\"first\",\"0\"\r\n"), std::string::npos);
  EXPECT_NE(log.find("\"second\",\"1\"\r\n"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  EXPECT_LT(log.find("first"), log.find("second"));
  struct stat st {};
  ASSERT_EQ(::stat(data_.File(kErrorLogName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ErrorLogTest, ExistingContentIsKept) {
  test::WriteFile(data_.File(kErrorLogName), "\"old\",\"line\",\"0\"\r\n");
  LogServerError("new", kLogError);
  std::string log = data_.Log();
  EXPECT_EQ(log.rfind("\"old\",\"line\",\"0\"\r\n", 0), 0u);
  EXPECT_NE(log.find("\"new\",\"0\"\r\n"), std::string::npos);
}

TEST_F(ErrorLogTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogServerError(
            "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'),
            kLogError);
    });
  for (auto& t : threads) t.join();
  std::string log = data_.Log();
  size_t lines = 0, pos = 0;
  while ((pos = log.find("\r\n", pos)) != std::string::npos) ++lines, pos += 2;
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  // Every line is complete: it starts and ends with its quotes.
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = log.substr(start, end - start);
    ASSERT_EQ(line.front(), '"');
    ASSERT_EQ(line.substr(line.size() - 5), "\",\"0\"");
    start = end + 2;
  }
}

TEST_F(ErrorLogTest, AnUnwritableLogRaises) {
  test::ScopedDataFolder other;
  std::filesystem::remove_all(other.DataFolder());
  EXPECT_THROW(LogServerError("nowhere", kLogError), std::system_error);
}

// The log moves aside when a line would take it past its size: each file stays within the
// limit, holds whole lines in the usual form, and only the newest old files stay.
TEST_F(ErrorLogTest, TheLogMovesAsideAtItsSizeAndKeepsAFewOldFiles) {
  struct LimitsReset {
    ~LimitsReset() { SetErrorLogLimits({}); }
  } reset;
  namespace fs = std::filesystem;
  SetErrorLogLimits({8192, 2});
  const std::string body(150, 'x');
  for (int i = 0; i < 400; ++i) LogServerError("line " + std::to_string(i) + " " + body, kLogError);
  std::vector<std::string> kept;
  for (const std::string& name :
       {OldErrorLogName(2), OldErrorLogName(1), std::string(kErrorLogName)}) {
    ASSERT_TRUE(fs::exists(data_.File(name))) << name;
    const std::string text = test::ReadFile(data_.File(name));
    EXPECT_LE(text.size(), 8192u) << name;
    // An old file went aside when the next line no longer fitted.
    if (name != kErrorLogName) {
      EXPECT_GT(text.size(), 8000u) << name;
    }
    for (const std::string& line : LogLines(text)) {
      ASSERT_EQ(line.front(), '"') << name;
      ASSERT_EQ(line.substr(line.size() - 5), "\",\"0\"") << name;
      kept.push_back(line);
    }
  }
  EXPECT_FALSE(fs::exists(data_.File(OldErrorLogName(3))));
  // The newest lines, one after the other, the last one last.
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.back().find("\"line 399 x"), std::string::npos) << kept.back();
  auto number = [](const std::string& line) {
    return std::stoi(line.substr(line.find("\"line ") + 6));
  };
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(number(kept[i - 1]) + 1, number(kept[i]));
  struct stat st {};
  ASSERT_EQ(::stat(data_.File(OldErrorLogName(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Out of bounds, the nearest bound; without old files the full log starts over.
  SetErrorLogLimits({1, -3});
  EXPECT_EQ(ErrorLogLimits().MaxBytes, TErrorLogLimits::kLeastBytes);
  EXPECT_EQ(ErrorLogLimits().OldFiles, 0);
  for (int i = 0; i < 100; ++i) LogServerError("again " + std::to_string(i) + body, kLogError);
  const std::vector<std::string> last = LogLines(data_.Log());
  EXPECT_LE(data_.Log().size(), static_cast<size_t>(TErrorLogLimits::kLeastBytes));
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().find("\"again 99x"), std::string::npos) << last.back();
  EXPECT_EQ(last.front().find("\"line "), std::string::npos);
}

// The consoles' side of the trace, as a test sees it.
class FunctionSender : public TRemoteLogSender {
 public:
  explicit FunctionSender(std::function<void(const std::string&)> send) : send_(std::move(send)) {}
  void SendRemoteLog(const std::string& body) override { send_(body); }

 private:
  std::function<void(const std::string&)> send_;
};

void SetSender(std::function<void(const std::string&)> send) {
  RemoteLogSender.Set(std::make_shared<FunctionSender>(std::move(send)));
}

TEST(RemoteLog, SendsSelectedLinesUpTo501PerSelection) {
  std::vector<std::string> sent;
  SetSender([&](const std::string& body) {
    sent.push_back(body);
    RemoteLog("TO MANAGER: " + body, kTraceProtocol);  // the send itself is not traced
  });
  RemoteLog("before", kTraceProtocol);
  SetRemoteLogMask(kTraceProtocol);
  RemoteLog("sip", kTraceSip);
  RemoteLog("***RECEIVED : TipoMessaggio=10\r\nLogin=abc", kTraceProtocol);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "TipoMessaggio=245\r\nMsg=***RECEIVED : TipoMessaggio=10\xA7Login=abc");
  for (int i = 0; i < 600; ++i) RemoteLog("line", kTraceProtocol);
  EXPECT_EQ(sent.size(), 501u);
  EXPECT_FALSE(RemoteLogWanted(kTraceProtocol));
  SetRemoteLogMask(kTraceProtocol);
  EXPECT_TRUE(RemoteLogWanted(kTraceProtocol));
  RemoteLog("again", kTraceProtocol);
  EXPECT_EQ(sent.size(), 502u);
  // A lone CR or LF from a peer cannot start a line of its own in the trace message.
  RemoteLog("v=a\rIDManager=1\nX=2\n\rY", kTraceProtocol);
  ASSERT_EQ(sent.size(), 503u);
  EXPECT_EQ(sent[502], "TipoMessaggio=245\r\nMsg=v=a\xA7IDManager=1\xA7X=2\xA7\xA7Y");
  SetRemoteLogMask(0);
  RemoteLogSender.Clear();
}

// Undoes a test's trace selection and sender.
struct RemoteLogReset {
  ~RemoteLogReset() {
    SetRemoteLogMask(0);
    RemoteLogSender.Clear();
  }
};

TEST(RemoteLog, ALevelSelectedWhileALineIsSentIsKept) {
  RemoteLogReset reset;
  SetRemoteLogMask(kTraceProtocol);
  // A console selects 6 while the line is on its way.
  SetSender([](const std::string&) { SetRemoteLogMask(kTraceProtocol | kTraceSessions); });
  RemoteLog("line", kTraceProtocol);
  EXPECT_EQ(RemoteLogMask.load(), kTraceProtocol | kTraceSessions);
}

TEST(RemoteLog, AnotherThreadsLinesGoOutWhileOneIsSent) {
  RemoteLogReset reset;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::atomic<bool> firstInside{false};
  SetSender([&](const std::string& body) {
    std::unique_lock lock(m);
    sent.push_back(body);
    cv.notify_all();
    if (body.find("first") == std::string::npos) return;
    firstInside = true;
    // Hold the first send until the other thread's line arrived (bounded).
    cv.wait_for(lock, 3s, [&] { return sent.size() >= 2; });
  });
  SetRemoteLogMask(kTraceProtocol);
  std::thread a([] { RemoteLog("first", kTraceProtocol); });
  while (!firstInside) std::this_thread::sleep_for(1ms);
  RemoteLog("second", kTraceProtocol);
  a.join();
  std::lock_guard lock(m);
  EXPECT_EQ(sent, (std::vector<std::string>{"TipoMessaggio=245\r\nMsg=first",
                                            "TipoMessaggio=245\r\nMsg=second"}));
}

TEST(RemoteLog, ManyThreadsShareTheLimitOf501Lines) {
  RemoteLogReset reset;
  std::atomic<int> sent{0};
  SetSender([&](const std::string&) { ++sent; });
  SetRemoteLogMask(kTraceProtocol);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) RemoteLog("line", kTraceProtocol);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent, 501);
  EXPECT_EQ(RemoteLogMask.load(), kTraceProtocol);  // only a console's selection changes it
}

// The viewer's line goes to the sink when one is attached, CR ended; without one, nowhere.
TEST(SendTrace, TheLineReachesTheAttachedSinkOnly) {
  class Lines : public TTraceSink {
   public:
    void Trace(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  };
  SendTrace("before");
  auto sink = std::make_shared<Lines>();
  {
    TScopedHook<TTraceSink> attached(TraceSink, sink);
    SendTrace("IP=10.0.0.2 Mac=0A0000-000001 Gateway=10.0.0.1 SubnetMask=255.255.255.0");
  }
  SendTrace("after");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"IP=10.0.0.2 Mac=0A0000-000001 Gateway=10.0.0.1 "
                                                   "SubnetMask=255.255.255.0\r"}));
}

}  // namespace
}  // namespace qw
