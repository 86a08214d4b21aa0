#include "CommonQuaywise/SharedHelpers.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/Folders.h"
#include "platform/AsciiText.h"
#include "platform/Process.h"
#include "platform/Random.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books; the C library's are empty then.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qw {

namespace {

constexpr std::string_view kTicketPrefix = "PREPAIDTICKET";
constexpr size_t kTicketLength = 21;

// FormatFloat "0.00": rounded half away from zero.
std::string TwoDecimals(double value, char decimalSeparator) {
  const double cents = std::round(std::fabs(value) * 100.0);
  const auto whole = static_cast<uint64_t>(cents / 100.0);
  const auto fraction = static_cast<unsigned>(cents - static_cast<double>(whole) * 100.0);
  std::string text = value < 0 && cents > 0 ? "-" : "";
  text += std::to_string(whole);
  text += decimalSeparator;
  text += static_cast<char>('0' + fraction / 10);
  text += static_cast<char>('0' + fraction % 10);
  return text;
}

}  // namespace

bool IsServerExeName(std::string_view fileName) {
  return UpperCase(fileName) == "QUAYWISESERVER";
}

bool IsServerExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable still runs under its old name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.erase(path.size() - kDeleted.size());
  return IsServerExeName(path.substr(path.rfind('/') + 1));
}

bool IsPrepaidTicketCode(std::string_view text) {
  return text.size() == kTicketLength &&
         SameText(text.substr(0, kTicketPrefix.size()), kTicketPrefix);
}

void StripPrepaidTicketPrefix(std::string& text) {
  if (IsPrepaidTicketCode(text)) text.erase(0, kTicketLength - 8);
}

std::string ExpandPathMacros(std::string_view path) {
  const std::string upper = UpperCase(Trim(path));
  if (upper.empty()) return {};
  return ServerPathTranslator().Translate(upper);
}

std::string ValueFromText(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && SameText(line.substr(0, eq), name))
      return std::string(line.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

std::string KBytesToText(double kilobytes, const TFormatSettings& fs) {
  const double gigabytes = kilobytes / 1048576.0;
  if (gigabytes >= 1) return TwoDecimals(gigabytes, fs.DecimalSeparator) + " GB";
  return TwoDecimals(kilobytes / 1024.0, fs.DecimalSeparator) + " MB";
}

std::string VersionToText(int32_t version) {
  const int64_t v = version;
  const uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  std::string text = (v < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." +
                     static_cast<char>('0' + magnitude % 100 / 10) +
                     static_cast<char>('0' + magnitude % 10);
  if (text.find("00") != std::string::npos && text.size() >= 4) text.erase(3, 1);
  return text;
}

std::string ExtractParenthesized(std::string_view text) {
  const std::string t = Trim(text);
  const size_t open = t.find('(');
  if (open == std::string::npos) return t;
  const size_t close = t.find(')', open + 1);
  if (close == std::string::npos) return t;
  return t.substr(open + 1, close - open - 1);
}

std::string RandomLetters(size_t count) {
  return RandomText(count, "abcdefghijklmnopqrstuvwxyz");
}

std::string FormatAmountText(Money amount, const TFormatSettings& fs) {
  return AmountToText(amount, fs);
}

std::string FormatAmountText(double amount, const TFormatSettings& fs) {
  return AmountToText(amount, fs);
}

std::string HexToString(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (ascii::HexDigitValue(c) >= 0) digits += c;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int value = ascii::HexDigitValue(digits[i]);
    if (i + 1 < digits.size()) value = value * 16 + ascii::HexDigitValue(digits[i + 1]);
    out += static_cast<char>(value);
  }
  return out;
}

uint32_t GetMemoryInUse() {
#if defined(__SANITIZE_ADDRESS__)
  const size_t bytes = __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  const size_t bytes = info.uordblks + info.hblkhd;
#endif
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

std::string RunConsoleCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  options.captureOutput = true;
  ProcessResult r = RunProcess(argv, options);
  return r.started ? r.output : std::string();
}

bool RunCommandLine(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  options.captureOutput = false;
  options.leaveRunningOnTimeout = true;
  return RunProcess(argv, options).started;
}

}  // namespace qw
