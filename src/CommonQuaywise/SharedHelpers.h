#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "platform/FormatSettings.h"

namespace qw {

// Small routines of the common module. Pure and thread-safe unless said otherwise. The
// Wake-on-LAN packet, router log lines, URL parameters and addresses have their own files
// (WakeOnLan.h, RouterLogLine.h, UrlHelpers.h, AddressHelpers.h).

// Program identity: the executable's file name, upper-cased, is "QUAYWISESERVER" (the
// name the build gives it; Linux executables carry no ".EXE").
bool IsServerExe();
bool IsServerExeName(std::string_view fileName);

// A prepaid ticket code: "PREPAIDTICKET" (any case) followed by the 8 characters of the
// ticket, 21 characters in all.
bool IsPrepaidTicketCode(std::string_view text);
// When the text is such a code, it becomes its last 8 characters.
void StripPrepaidTicketPrefix(std::string& text);

// A path from the database or a console made usable here: trimmed and upper-cased (as the
// Windows paths always were), the macros replaced by the folders of ServerPathRoots() in
// their own spelling, and the whole translated by ServerPathTranslator() (which finds
// existing files whatever the case). "%windir%\system32" gives the Windows folder +
// "/SYSTEM32"; a relative path lies below the program folder. A blank path gives "".
// A path that would leave the server's folders raises EPathRefused.
std::string ExpandPathMacros(std::string_view path);

// The value of name in a CR LF separated text of name=value lines (the first line whose
// name equals name ignoring case); empty when absent.
std::string ValueFromText(std::string_view text, std::string_view name);

// "1.50 GB" from 1048576 kilobytes on, else "0.98 MB": two decimals, rounded half away
// from zero, with the decimal separator of fs.
std::string KBytesToText(double kilobytes, const TFormatSettings& fs = FormatSettings());

// The version in hundredths as text: 429 "4.29", 401 "4.01", 400 "4.0", 1000 "10.0" (two
// decimals with "."; when the text holds "00" its fourth character goes).
std::string VersionToText(int32_t version);

// For "name (detail)": "detail", the text between the first "(" and the first ")" after
// it. Otherwise (no such pair) the whole trimmed text.
std::string ExtractParenthesized(std::string_view text);

// n random lower-case letters a to z, from the cryptographic generator.
std::string RandomLetters(size_t count);

// Two decimals with thousands separators in the number format of fs.
std::string FormatAmountText(Money amount, const TFormatSettings& fs = FormatSettings());
std::string FormatAmountText(double amount, const TFormatSettings& fs = FormatSettings());

// The hexadecimal digits of the text (everything else dropped), each pair one byte; an odd
// last digit is a byte by itself ("41 42 4" gives "AB\x04").
std::string HexToString(std::string_view text);

// The bytes currently allocated from the heap (diagnostic texts); saturates at 2^32 - 1.
uint32_t GetMemoryInUse();

// Runs a program with its arguments (no shell, nothing parsed from a command line) and
// returns what it wrote to its standard output and error, joined; empty when it cannot be
// started. A program still running at the timeout is killed. Blocks the calling thread.
std::string RunConsoleCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts a program with its arguments and waits at most 2000 ms for it to end; a program
// still running then is left running (and reaped when it ends). Its output goes where
// ours goes. Whether it could be started. Blocks the calling thread up to 2 s.
bool RunCommandLine(const std::vector<std::string>& argv);

}  // namespace qw
