#include "CommonQuaywise/ErrorLog.h"

#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/CrashHandler.h"
#include "platform/FileWrite.h"
#include "platform/FormatSettings.h"

namespace qw {

std::atomic<bool> VerboseLog{false};
std::atomic<uint32_t> RemoteLogMask{0};
std::atomic<int32_t> RemoteLogCount{0};
constinit THookSlot<TRemoteLogSender> RemoteLogSender;
constinit THookSlot<TTraceSink> TraceSink;

namespace {

thread_local bool sendingTrace = false;  // this thread is sending a trace line

// Every line break becomes one mark: a CR LF pair, and a lone CR or LF too (a lone one
// from a peer would otherwise start a name=value line of its own in message 245).
void ReplaceCrLf(std::string& text, const std::string& with) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += with;
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      out += with;
    } else {
      out += text[i];
    }
  }
  text.swap(out);
}

}  // namespace

std::string FormatLogLine(std::string_view message, int32_t level, TDateTime when) {
  std::string text(message);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return "\"" + DateTimeToStr(when) + "\",\"" + text + "\",\"" + std::to_string(level) + "\"";
}

void LogQuietly(std::string_view message, int32_t level) noexcept {
  try {
    LogServerError(message, level);
  } catch (...) {
  }
}

void LogServerError(std::string_view message, int32_t level) {
  if (level == kLogDiagnostic && !VerboseLog) return;
  ServerLockGuard lock(ServerLock());
  std::string line = FormatLogLine(message, level, Now()) + "\r\n";
  AppendToFile(DataFile(kErrorLogName), line, 0600);
}

void AppendCrashContext(std::string_view text) {
  AppendCrashExtraInfo(text);
}

void SetRemoteLogMask(uint32_t mask) {
  RemoteLogCount = 0;
  RemoteLogMask = mask;
}

bool RemoteLogWanted(uint32_t levelBits) {
  return !sendingTrace && (RemoteLogMask.load() & levelBits) != 0 &&
         RemoteLogCount.load() < kRemoteLogLines;
}

void RemoteLog(std::string_view text, uint32_t levelBits) {
  if (sendingTrace || (RemoteLogMask.load() & levelBits) == 0) return;
  // Take one of the lines the selection allows; never counts past the limit.
  int32_t count = RemoteLogCount.load();
  do {
    if (count >= kRemoteLogLines) return;
  } while (!RemoteLogCount.compare_exchange_weak(count, count + 1));
  const std::shared_ptr<TRemoteLogSender> sender = RemoteLogSender.Get();
  if (!sender) return;
  std::string line(text);
  ReplaceCrLf(line, "\xA7");  // the section sign of the single-byte code page
  // The send itself is not traced: only on this thread, the others trace on.
  struct SendingGuard {
    SendingGuard() { sendingTrace = true; }
    ~SendingGuard() { sendingTrace = false; }
  } guard;
  sender->SendRemoteLog("TipoMessaggio=245\r\nMsg=" + line);
}

void SendTrace(const std::string& line) {
  if (const std::shared_ptr<TTraceSink> sink = TraceSink.Get()) sink->Trace(line + "\r");
}

}  // namespace qw
