#pragma once

// The output of a CGI program: header lines, an empty line, the body. A line ends with LF
// or CR LF (CGI/1.1 allows both). The entity header names a response may carry are kept;
// "Status" and "Location" are read apart; other lines are skipped.

#include <string>
#include <string_view>

#include "portal/HttpResponse.h"

namespace qw {

struct TCgiOutput {
  bool HeadersEnded = false;  // false: no usable output
  THttpResponseHead Entity;   // the entity headers (Content-Length not among them)
  std::string Status;         // "404 Not Found", empty when not given
  std::string Location;
  std::string Body;     // cut to the Content-Length the program gave, if shorter
  bool Unsafe = false;  // a Status or Location held a byte no header line may hold
};

TCgiOutput ParseCgiOutput(std::string_view output);

// The status code of a CGI "Status" value: its first word as a number from 100 to 599,
// or 0 when it is not one.
int CgiStatusCode(std::string_view status);

}  // namespace qw
