#include "CommonQuaywise/ErrorLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

// Set from the settings; read by the writers, which hold ServerLock.
std::atomic<int64_t> logMaxBytes{TErrorLogLimits{}.MaxBytes};
std::atomic<int32_t> logOldFiles{TErrorLogLimits{}.OldFiles};

// Before a line of adding bytes: a full log moves aside, the old ones one place further,
// the oldest out. Best effort: what cannot move stays and takes the line.
void RotateIfFull(const std::string& path, size_t adding) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return;
  if (st.st_size + static_cast<int64_t>(adding) <= logMaxBytes.load()) return;
  const int32_t kept = logOldFiles.load();
  if (kept == 0) {
    ::unlink(path.c_str());
    return;
  }
  ::unlink(DataFile(OldErrorLogName(kept)).c_str());
  for (int32_t n = kept - 1; n >= 1; --n)
    std::rename(DataFile(OldErrorLogName(n)).c_str(), DataFile(OldErrorLogName(n + 1)).c_str());
  std::rename(path.c_str(), DataFile(OldErrorLogName(1)).c_str());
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

void LogQuietly(std::string_view message, int32_t level) noexcept {
  try {
    LogServerError(message, level);
  } catch (...) {
  }
}

void SetErrorLogLimits(const TErrorLogLimits& limits) {
  logMaxBytes = std::max(limits.MaxBytes, TErrorLogLimits::kLeastBytes);
  logOldFiles = std::clamp(limits.OldFiles, 0, TErrorLogLimits::kMostOldFiles);
}

TErrorLogLimits ErrorLogLimits() {
  return {logMaxBytes.load(), logOldFiles.load()};
}

std::string OldErrorLogName(int32_t n) {
  return "ServerErrors." + std::to_string(n) + ".txt";
}

void LogServerError(std::string_view message, int32_t level) {
  if (level == kLogDiagnostic && !VerboseLog) return;
  ServerLockGuard lock(ServerLock());
  std::string line = FormatLogLine(message, level, Now()) + "\r\n";
  const std::string path = DataFile(kErrorLogName);
  RotateIfFull(path, line.size());
  AppendToFile(path, line, 0600);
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
