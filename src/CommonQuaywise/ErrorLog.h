#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "CommonQuaywise/HookSlot.h"
#include "platform/DateTime.h"

namespace qw {

// ServerErrors.txt in the data folder: one line per entry, CR LF ended, never rewritten
// (only moved aside when full, see TErrorLogLimits):
//   "<date-time>","<message>","<level>"
// the date-time as DateTimeToStr of the process formats, the message with each CR and LF
// turned into a blank (double quotes kept as they are).
inline constexpr const char* kErrorLogName = "ServerErrors.txt";

enum LogLevel : int32_t { kLogError = 0, kLogNotice = 1, kLogDiagnostic = 2 };

// Gates level-2 lines. Nothing in the server turns it on.
extern std::atomic<bool> VerboseLog;

std::string FormatLogLine(std::string_view message, int32_t level, TDateTime when);

// How big ServerErrors.txt may grow: a line that would take it past MaxBytes first moves it
// to ServerErrors.1.txt (ServerErrors.1.txt to ServerErrors.2.txt, and so on; the file
// beyond OldFiles goes). So the log takes at most (OldFiles + 1) x MaxBytes on disk, and
// beyond one line longer than MaxBytes. Settings ErrorLogMaxBytes and ErrorLogOldFiles of
// section Misc; values out of bounds are taken to the nearest bound.
struct TErrorLogLimits {
  static constexpr int64_t kLeastBytes = 4096;
  static constexpr int32_t kMostOldFiles = 99;
  int64_t MaxBytes = 10 * 1024 * 1024;
  int32_t OldFiles = 5;
};
void SetErrorLogLimits(const TErrorLogLimits& limits);
TErrorLogLimits ErrorLogLimits();
// The name of the n-th old error log (n from 1, the newest).
std::string OldErrorLogName(int32_t n);

// Takes ServerLock; appends one line with one write, so lines from many threads never
// interleave; moves the file aside first when the line would take it past its limit. A
// file that cannot be opened or written raises std::system_error; a move that fails
// leaves the file where it is and the line is still appended.
void LogServerError(std::string_view message, int32_t level);
// LogServerError for failure paths: a log that cannot be written has nowhere left to go, so
// its own failure is swallowed.
void LogQuietly(std::string_view message, int32_t level = kLogError) noexcept;

// The context text for the next crash report (kept bounded).
void AppendCrashContext(std::string_view text);

// Protocol trace to the consoles as message 245: selected by RemoteLogMask, at most 501
// lines per selection. The sender is put in RemoteLogSender by the session server's engines;
// without it the lines go nowhere. Any thread may trace; lines that the sending itself would
// trace (on the sending thread) are not traced. Only SetRemoteLogMask writes the mask.
extern std::atomic<uint32_t> RemoteLogMask;
extern std::atomic<int32_t> RemoteLogCount;  // lines sent since the selection
inline constexpr uint32_t kTraceSip = 1, kTraceProtocol = 2, kTraceSessions = 4;
inline constexpr int32_t kRemoteLogLines = 501;

// Where the trace goes: the consoles, through the command server.
class TRemoteLogSender {
 public:
  virtual ~TRemoteLogSender() = default;
  // body: the whole message 245. Called on the tracing thread, which may hold ServerLock.
  virtual void SendRemoteLog(const std::string& body) = 0;
};
extern THookSlot<TRemoteLogSender> RemoteLogSender;

void SetRemoteLogMask(uint32_t mask);  // also RemoteLogCount := 0
// Whether a line of these levels would go out now: lets a caller skip building it.
bool RemoteLogWanted(uint32_t levelBits);
void RemoteLog(std::string_view text, uint32_t levelBits);

// The trace viewer line: formatted and handed to the viewer sink when one is attached.
// No desktop viewer window exists here, so by default lines are dropped.
class TTraceSink {
 public:
  virtual ~TTraceSink() = default;
  // line: CR ended. Any thread; no lock held.
  virtual void Trace(const std::string& line) = 0;
};
extern THookSlot<TTraceSink> TraceSink;
void SendTrace(const std::string& line);

}  // namespace qw
