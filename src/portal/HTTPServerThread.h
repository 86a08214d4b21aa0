#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal/BodyBudget.h"
#include "portal/ConnectionSocket.h"
#include "portal/HttpRequest.h"
#include "portal/HttpResponse.h"
#include "portal/WebSite.h"

namespace qw {

struct TResolution;

// The work of one connection's thread: reads requests, resolves each to a file, a CGI
// program's output, a portal page or an error, and answers. The connection stays open
// for the next request when the client lets it (HTTP/1.1 unless "Connection: close",
// HTTP/1.0 with "Connection: Keep-Alive") and the answer was not an error, a portal page
// or a cut transfer. A request must arrive whole within the server's RequestTimeout from
// its first byte, and the connection's first request must have sent its head within
// FirstRequestTimeout of the connection (else it is closed without an answer); a kept
// connection that waits for its next request is left to the idle watchdog. A request's
// body is taken from the server's body budget before it is read: one that does not fit
// is answered 503; one that has not arrived within BodyTimeout of its head plus a second
// for every MinBodyRate bytes is answered 408.
class THTTPServerThread {
 public:
  // site: what the server's threads share; both outlive the thread's work.
  THTTPServerThread(TWebSite& site, TSocket& socket);
  void Execute();

  // Whether a peer may run CGI programs: loopback, or an address inside the subnet of
  // one of this machine's IPv4 adapters.
  static bool IsLocalNetworkClient(const std::string& dottedAddress);

 private:
  enum class TRead { kRequest, kMalformed, kClosed, kTimedOut, kBodyRefused };
  struct TResponse;

  TRead ReadRequest(THttpRequest& request, THttpParseResult& parse, TBodyReservation& body);
  std::chrono::milliseconds BodyAllowance(size_t bytes) const;
  void KeepBufferSmall();
  bool Respond(THttpRequest& request);  // false: the connection ends
  void ApplyResolution(const THttpRequest& request, const struct TUriParts& parts,
                       TResolution& resolution, TResponse& response);
  void RunCgi(const THttpRequest& request, const TUriParts& parts, const TResolution& resolution,
              TResponse& response);
  void FinishHead(TResponse& response) const;
  bool Send(const THttpRequest* request, TResponse& response);
  bool SendPortalPage(TPortalPages& pages, THttpRequest& request, const std::string& lowerUri,
                      TResponse& response);
  void SendError(int status);
  const std::string& PeerHostName();

  TWebSite& site_;
  TSocket& socket_;
  std::string RemoteAddressText;
  std::string RemoteHost;  // looked up on first use
  std::string buffer_;     // received and not yet used (a pipelined request's bytes stay)
  uint64_t requests_ = 0;  // requests read on this connection
  THttpRequestParser parser_;
};

}  // namespace qw
