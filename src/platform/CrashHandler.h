#pragma once

#include <string>
#include <string_view>

namespace qw {

// Writes a crash report to a file on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or std::terminate: the cause, a backtrace and the extra-info text. The handler
// only uses async-signal-safe calls and takes no lock of the program.
void InstallCrashHandler(const std::string& reportPath);
// Gives the calling thread its own signal stack, so that a stack overflow on it still
// writes a report. Every long-lived thread calls it once when it starts.
void InstallCrashStackForThisThread();

// The bounded context text added to the next report (the last kExtraInfoCapacity bytes
// are kept). Emptied after each report.
inline constexpr size_t kExtraInfoCapacity = 8192;
void AppendCrashExtraInfo(std::string_view text);
void ClearCrashExtraInfo();
std::string CrashExtraInfo();

// The code of the current language ("eng", ...), written after the extra info as
// "Language=<code>". At most kLanguageCodeCapacity bytes are kept; empty until set.
inline constexpr size_t kLanguageCodeCapacity = 15;
void SetCrashLanguageCode(std::string_view code);
std::string CrashLanguageCode();

}  // namespace qw
