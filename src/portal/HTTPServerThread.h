#pragma once

#include <string>
#include <string_view>

#include "portal/ConnectionSocket.h"
#include "portal/HttpRequest.h"
#include "portal/HttpResponse.h"
#include "portal/WebSite.h"

namespace qw {

struct TResolution;

// The work of one connection's thread: reads requests, resolves each to a file, a CGI
// program's output, a portal page or an error, and answers. The connection stays open
// for the next request only when the client asked for Keep-Alive and the answer was not
// an error, a portal page or a cut transfer. A request must arrive whole within the
// server's RequestTimeout from its first byte; a connection that sends nothing is left to
// the idle watchdog.
class THTTPServerThread {
 public:
  // site: what the server's threads share; both outlive the thread's work.
  THTTPServerThread(TWebSite& site, TSocket& socket);
  void Execute();

  // Whether a peer may run CGI programs: loopback, or an address inside the subnet of
  // one of this machine's IPv4 adapters.
  static bool IsLocalNetworkClient(const std::string& dottedAddress);

 private:
  enum class TRead { kRequest, kMalformed, kClosed, kTimedOut };
  struct TResponse;

  TRead ReadRequest(THttpRequest& request, THttpParseResult& parse);
  bool Respond(const THttpRequest& request);  // false: the connection ends
  void ApplyResolution(const THttpRequest& request, const struct TUriParts& parts,
                       TResolution& resolution, TResponse& response);
  void RunCgi(const THttpRequest& request, const TUriParts& parts, const TResolution& resolution,
              TResponse& response);
  void FinishHead(TResponse& response) const;
  bool Send(const THttpRequest* request, TResponse& response);
  bool SendPortalPage(TPortalPages& pages, const THttpRequest& request, const std::string& lowerUri,
                      TResponse& response);
  void SendError(int status);
  const std::string& PeerHostName();

  TWebSite& site_;
  TSocket& socket_;
  std::string RemoteAddressText;
  std::string RemoteHost;  // looked up on first use
  std::string buffer_;     // received and not yet used (a pipelined request's bytes stay)
  THttpRequestParser parser_;
};

}  // namespace qw
