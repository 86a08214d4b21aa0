#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

namespace qw {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char reportPath[4096];
std::atomic<bool> reporting{false};

// The extra info lives in a fixed buffer so that the signal handler can read it without
// allocating; writers serialise among themselves with a mutex the handler never takes.
std::mutex extraMutex;
char extraInfo[kExtraInfoCapacity];
std::atomic<size_t> extraLength{0};

// The language code, in a fixed buffer for the same reason; a reader that races with a
// change sees no code rather than half of one.
std::mutex languageMutex;
char languageCode[kLanguageCodeCapacity];
std::atomic<size_t> languageLength{0};

constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) thread_local char altStack[kAltStackSize];

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteText(int fd, const char* text) {
  WriteAll(fd, text, std::strlen(text));
}

void WriteNumber(int fd, long long v) {
  char buf[24];
  int i = sizeof buf;
  bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : v;
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (negative) buf[--i] = '-';
  WriteAll(fd, buf + i, sizeof buf - i);
}

void WriteReport(const char* cause, int signalNumber, const char* detail) {
  if (reporting.exchange(true)) return;
  int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteText(fd, "==== QuaywiseServer crash report\r\nTime (UTC seconds): ");
  WriteNumber(fd, static_cast<long long>(::time(nullptr)));
  WriteText(fd, "\r\nProcess: ");
  WriteNumber(fd, ::getpid());
  WriteText(fd, "\r\nCause: ");
  WriteText(fd, cause);
  if (signalNumber) {
    WriteText(fd, " ");
    WriteNumber(fd, signalNumber);
  }
  if (detail && *detail) {
    WriteText(fd, ": ");
    WriteText(fd, detail);
  }
  WriteText(fd, "\r\nBacktrace:\r\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  WriteText(fd, "Extra info : ");
  size_t len = extraLength.load();
  if (len > kExtraInfoCapacity) len = kExtraInfoCapacity;
  WriteAll(fd, extraInfo, len);
  WriteText(fd, "\r\nLanguage=");
  size_t codeLength = languageLength.load();
  WriteAll(fd, languageCode, codeLength > kLanguageCodeCapacity ? 0 : codeLength);
  WriteText(fd, "\r\n\r\n");
  ::close(fd);
  extraLength = 0;
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  const char* name = sig == SIGSEGV  ? "SIGSEGV"
                     : sig == SIGBUS ? "SIGBUS"
                     : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL ? "SIGILL"
                                     : "SIGABRT";
  WriteReport(name, sig, nullptr);
  // SA_RESETHAND put the default action back: end the process as the signal would have.
  ::raise(sig);
}

void OnTerminate() {
  const char* detail = "no active exception";
  std::string what;
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
      detail = what.c_str();
    } catch (...) {
      detail = "unknown exception";
    }
  }
  WriteReport("std::terminate", 0, detail);
  std::abort();
}

}  // namespace

void SetCrashLanguageCode(std::string_view code) {
  std::lock_guard lock(languageMutex);
  code = code.substr(0, kLanguageCodeCapacity);
  languageLength = 0;
  std::memcpy(languageCode, code.data(), code.size());
  languageLength = code.size();
}

std::string CrashLanguageCode() {
  std::lock_guard lock(languageMutex);
  return std::string(languageCode, languageLength.load());
}

void InstallCrashHandler(const std::string& path) {
  std::strncpy(reportPath, path.c_str(), sizeof reportPath - 1);
  // The first backtrace() loads its unwinder; do that now, not inside a signal handler.
  void* frames[2];
  ::backtrace(frames, 2);

  InstallCrashStackForThisThread();

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

void InstallCrashStackForThisThread() {
  // Keep a signal stack the thread already has (a sanitizer runtime gives every thread one
  // and frees it itself when the thread ends).
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);
}

void AppendCrashExtraInfo(std::string_view text) {
  std::lock_guard lock(extraMutex);
  size_t len = extraLength.load();
  if (text.size() >= kExtraInfoCapacity) {
    text = text.substr(text.size() - kExtraInfoCapacity);
    len = 0;
  } else if (len + text.size() > kExtraInfoCapacity) {
    // Keep the newest context: drop the oldest bytes.
    size_t drop = len + text.size() - kExtraInfoCapacity;
    std::memmove(extraInfo, extraInfo + drop, len - drop);
    len -= drop;
  }
  std::memcpy(extraInfo + len, text.data(), text.size());
  extraLength = len + text.size();
}

void ClearCrashExtraInfo() {
  std::lock_guard lock(extraMutex);
  extraLength = 0;
}

std::string CrashExtraInfo() {
  std::lock_guard lock(extraMutex);
  return std::string(extraInfo, extraLength.load());
}

}  // namespace qw
