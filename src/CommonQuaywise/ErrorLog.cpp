#include "CommonQuaywise/ErrorLog.h"


#include <mutex>

#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/CrashHandler.h"
#include "platform/FileWrite.h"
#include "platform/FormatSettings.h"

namespace qw {

std::atomic<bool> VerboseLog{false};
std::atomic<uint32_t> RemoteLogMask{0};
std::atomic<int32_t> RemoteLogCount{0};

namespace {

std::mutex hooksMutex;

RemoteLogSender& Sender() {
  static RemoteLogSender sender;
  return sender;
}

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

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

void LogServerError(std::string_view message, int32_t level) {
  if (level == kLogDiagnostic && !VerboseLog) return;
  ServerLockGuard lock(ServerLock());
  std::string line = FormatLogLine(message, level, Now()) + "\r\n";
  AppendToFile(DataFile(kErrorLogName), line, 0600);
}

void AppendCrashContext(std::string_view text) {
  AppendCrashExtraInfo(text);
}

void SetRemoteLogSender(RemoteLogSender sender) {
  std::lock_guard lock(hooksMutex);
  Sender() = std::move(sender);
}

void SetRemoteLogMask(uint32_t mask) {
  RemoteLogCount = 0;
  RemoteLogMask = mask;
}

void RemoteLog(std::string_view text, uint32_t levelBits) {
  if ((RemoteLogMask.load() & levelBits) == 0) return;
  RemoteLogSender sender;
  {
    std::lock_guard lock(hooksMutex);
    sender = Sender();
  }
  std::string line(text);
  ReplaceCrLf(line, "\xA7");  // the section sign of the single-byte code page
  // Mute the trace while sending, so that the send itself is not traced.
  uint32_t saved = RemoteLogMask.exchange(0);
  try {
    if (sender) sender("TipoMessaggio=245\r\nMsg=" + line);
  } catch (...) {
    RemoteLogMask = saved;
    throw;
  }
  RemoteLogMask = saved;
  if (++RemoteLogCount > 500) RemoteLogMask = 0;
}

void SetTraceSink(TraceSink sink) {
  std::lock_guard lock(hooksMutex);
  Sink() = std::move(sink);
}

void SendTrace(const std::string& line) {
  TraceSink sink;
  {
    std::lock_guard lock(hooksMutex);
    sink = Sink();
  }
  if (sink) sink(line + "\r");
}

}  // namespace qw
