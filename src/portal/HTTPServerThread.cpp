#include "portal/HTTPServerThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"
#include "portal/CgiOutput.h"
#include "portal/CgiProcess.h"
#include "portal/WebRoot.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 8192;
// A connection's receive buffer is given back beyond this once its request is taken out.
constexpr size_t kKeptBuffer = 4 * kReadSize;
// What a refused body may still send before the connection closes.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr size_t kDrainBytes = 1 << 20;
constexpr size_t kSendPiece = 16384;
constexpr std::string_view kServerName = "Webserver";
constexpr std::string_view kPortalRedirect = "HTTP/1.1 302 Temporary Redirect";
constexpr const char* kCgiServerName = "QuaywiseServer";

bool IsAllowedMethod(const std::string& method) {
  return method == "GET" || method == "POST" || method == "HEAD";
}

std::string StatusLineOf(int status) {
  return std::to_string(status) + " " + std::string(HttpStatusText(status));
}

}  // namespace

struct THTTPServerThread::TResponse {
  int Status = 400;
  bool IsError = true;
  bool KeepAlive = false;
  std::string StatusLine;
  std::string ErrorHeading;
  std::string CgiStatus;
  THttpResponseHead Head;
  std::string Body;
  UniqueFd File;
  uint64_t FileSize = 0;
  bool IsFile = false;
};

THTTPServerThread::THTTPServerThread(TWebSite& site, TSocket& socket)
    : site_(site), socket_(socket), parser_(site.Settings().Limits) {}

bool THTTPServerThread::IsLocalNetworkClient(const std::string& dottedAddress) {
  return IsOnLocalNetwork(dottedAddress);
}

// Only a CGI run reads the peer's name: a reverse lookup that waits on a slow or
// unreachable DNS server must not hold up every customer's first portal page.
const std::string& THTTPServerThread::PeerHostName() {
  if (RemoteHost.empty()) RemoteHost = site_.HostNames().LookupHostName(RemoteAddressText);
  return RemoteHost;
}

void THTTPServerThread::Execute() {
  RemoteAddressText = socket_.RemoteAddress;
  while (true) {
    // Declared first so that it is given back after the request's body is freed.
    TBodyReservation body;
    THttpRequest request;
    THttpParseResult parse;
    switch (ReadRequest(request, parse, body)) {
      case TRead::kClosed:
        return;
      case TRead::kTimedOut:
        SendError(408);
        return;
      case TRead::kMalformed:
        SendError(parse.HttpStatus);
        return;
      case TRead::kBodyRefused:
        SendError(503);
        // The client may still be sending the body: reading a little of it lets the
        // answer reach the client before the close.
        socket_.DrainBeforeClose(kDrainTime, kDrainBytes);
        return;
      case TRead::kRequest:
        buffer_.erase(0, parse.Consumed);
        KeepBufferSmall();
        ++requests_;
        if (!Respond(request)) return;
        break;
    }
  }
}

// How long a body of this many bytes may take to arrive once its head is in: a body that
// trickles holds its connection and its share of the body budget.
std::chrono::milliseconds THTTPServerThread::BodyAllowance(size_t bytes) const {
  const TWebServerSettings& settings = site_.Settings();
  const uint64_t rate = std::max<uint64_t>(settings.MinBodyRate, 1);
  return settings.BodyTimeout + std::chrono::milliseconds(uint64_t{bytes} * 1000 / rate);
}

// A large body's room is not kept for the connection's next requests.
void THTTPServerThread::KeepBufferSmall() {
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
}

THTTPServerThread::TRead THTTPServerThread::ReadRequest(THttpRequest& request,
                                                        THttpParseResult& parse,
                                                        TBodyReservation& body) {
  parser_.Reset();
  const TWebServerSettings& settings = site_.Settings();
  // Waiting for a request of which nothing has come: the server may take this connection
  // back when it needs room. The first request's wait started with the connection.
  if (buffer_.empty() && requests_ > 0) socket_.MarkIdle();
  // A connection that sends nothing must not hold its thread until the idle watchdog
  // notices: its first request's head has a short limit of its own.
  std::optional<Clock::time_point> headDeadline;
  if (requests_ == 0) headDeadline = socket_.ConnectedAt + settings.FirstRequestTimeout;
  std::optional<Clock::time_point> deadline;  // the whole request's, from its first byte
  char chunk[kReadSize];
  while (true) {
    if (!buffer_.empty()) {
      socket_.MarkArriving();
      if (!deadline) deadline = Clock::now() + settings.RequestTimeout;
      parse = parser_.Parse(buffer_, request);
      if (parse.Result == THttpParseResult::kMalformed) return TRead::kMalformed;
      if (parser_.RequestLength() > 0) {  // the head is in
        headDeadline.reset();
        if (!body.Taken() && parser_.BodyLength() > 0) {
          if (!body.Take(site_.Bodies(), parser_.BodyLength(), RemoteAddressText))
            return TRead::kBodyRefused;
          buffer_.reserve(parser_.RequestLength());  // one allocation, not a doubling
          deadline = std::min(*deadline, Clock::now() + BodyAllowance(parser_.BodyLength()));
        }
      }
      if (parse.Result == THttpParseResult::kComplete) {
        socket_.MarkServing();
        return TRead::kRequest;
      }
    }
    std::optional<Clock::time_point> until = deadline;
    if (headDeadline && (!until || *headDeadline < *until)) until = headDeadline;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
      int ready = 0;
      if (left.count() > 0) {
        pollfd pfd{socket_.Handle.Get(), POLLIN, 0};
        ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
          if (errno == EINTR) continue;  // the time left is computed again
          return TRead::kClosed;
        }
      }
      // Nothing sent at all: closed without an answer, as a kept connection's end.
      if (ready == 0) return buffer_.empty() ? TRead::kClosed : TRead::kTimedOut;
    }
    size_t n = socket_.Recv(chunk, sizeof chunk);
    if (n == 0) {
      if (buffer_.empty()) return TRead::kClosed;
      parse.HttpStatus = 400;  // the peer left in the middle of a request
      return TRead::kMalformed;
    }
    buffer_.append(chunk, n);
  }
}

void THTTPServerThread::SendError(int status) {
  TResponse response;
  response.Status = status;
  FinishHead(response);
  Send(nullptr, response);
}

bool THTTPServerThread::Respond(THttpRequest& request) {
  TResponse response;
  const std::shared_ptr<TPortalPages> pages = site_.PortalPages();
  response.KeepAlive =
      request.KeepAlive() && !(pages && pages->OneRequestPerConnection(RemoteAddressText));
  TUriParts parts;
  bool parsed = SplitRequestUri(request.RequestUri, parts);
  const std::string lowerUri = ascii::LowerCase(request.RequestUri);
  // Only a request that parsed cleanly may reach the portal: a malformed one must never
  // act on a customer's session.
  bool portal = parsed && pages && IsPortalUri(lowerUri);
  if (!IsAllowedMethod(request.Method)) {
    response.Status = 403;
  } else if (parsed) {
    // A portal page without a template of its name keeps the 404 as its status; other
    // missing files go to the portal's not-found page when there is a portal.
    TResolution resolution = site_.Root().Resolve(parts.Path, pages != nullptr && !portal);
    ApplyResolution(request, parts, resolution, response);
  }
  FinishHead(response);
  if (portal) return SendPortalPage(*pages, request, lowerUri, response);
  return Send(&request, response);
}

void THTTPServerThread::ApplyResolution(const THttpRequest& request, const TUriParts& parts,
                                        TResolution& resolution, TResponse& response) {
  switch (resolution.Result) {
    case TResolution::kFile: {
      response.Status = 200;
      response.IsError = false;
      response.IsFile = true;
      response.File = std::move(resolution.File);
      response.FileSize = resolution.Size;
      response.Head.Set("Content-Type", resolution.ContentType);
      std::time_t now = std::time(nullptr);
      response.Head.Set("Date", FormatHttpDate(now));
      response.Head.Set("Expires", FormatHttpDate(now - 60));
      break;
    }
    case TResolution::kRedirect:
      response.Status = 302;
      if (!response.Head.Set("Location", resolution.Location)) response.Status = 400;
      break;
    case TResolution::kCgi:
      RunCgi(request, parts, resolution, response);
      break;
    case TResolution::kError:
      response.Status = resolution.Status;
      break;
  }
}

void THTTPServerThread::RunCgi(const THttpRequest& request, const TUriParts& parts,
                               const TResolution& resolution, TResponse& response) {
  const TWebServerSettings& settings = site_.Settings();
  const std::string& root = site_.Root().Folder();
  if (!IsLocalNetworkClient(RemoteAddressText) ||
      (!parts.IndexQuery.empty() && parts.IndexQuery.front() == '-')) {
    response.Status = 403;  // programs run for the shop's own network only, never on options
    return;
  }
  if (!site_.CgiUserKnown()) {
    response.Status = 500;
    response.ErrorHeading = "Internal Server Error: " + site_.CgiUserError();
    return;
  }
  TCgiRun run;
  run.Program = root + "/" + resolution.Script;
  run.WorkingFolder = run.Program.substr(0, run.Program.rfind('/'));
  if (!parts.IndexQuery.empty()) run.Arguments.push_back(parts.IndexQuery);
  auto add = [&run](const char* name, const std::string& value) {
    run.Environment.push_back(std::string(name) + "=" + value);
  };
  add("PATH_INFO", resolution.PathInfo);
  add("PATH_TRANSLATED", resolution.PathInfo.empty() ? "" : root + resolution.PathInfo);
  add("REMOTE_HOST", PeerHostName());
  add("REMOTE_ADDR", RemoteAddressText);
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SCRIPT_NAME", parts.Path);
  add("REQUEST_METHOD", request.Method);
  for (const char* header : {"ACCEPT", "ACCEPT-CHARSET", "ACCEPT-ENCODING", "ACCEPT-LANGUAGE",
                             "FROM", "HOST", "REFERER", "USER-AGENT", "COOKIE"}) {
    std::string name = std::string("HTTP_") + header;
    for (char& c : name)
      if (c == '-') c = '_';
    add(name.c_str(), request.Header(header));
  }
  add("QUERY_STRING", parts.Query);
  add("SERVER_SOFTWARE", std::string(kServerName));
  add("SERVER_NAME", kCgiServerName);
  add("SERVER_PROTOCOL", request.VersionText);
  add("SERVER_PORT", std::to_string(site_.Port()));
  add("CONTENT_TYPE", request.Header("CONTENT-TYPE"));
  add("CONTENT_LENGTH", request.Header("CONTENT-LENGTH"));
  add("USER_NAME", "");
  add("USER_PASSWORD", "");
  add("AUTH_TYPE", "");
  run.Input = request.Body;
  run.TimeLimit = settings.CgiTimeLimit;
  run.MaxOutput = settings.CgiMaxOutput;
  if (site_.CgiUser()) {
    run.RunAsUser = site_.CgiUser()->User;
    run.RunAsGroup = site_.CgiUser()->Group;
  }
  TCgiResult result = RunCgiProcess(run);

  response.Status = 500;
  if (!result.Started) {
    response.ErrorHeading = "Internal Server Error: " + result.Failure;
    return;
  }
  if (result.TimedOut || result.OutputTooLarge) {
    response.ErrorHeading = "Internal Server Error: CGI script " + parts.Path +
                            (result.TimedOut ? " exceeded its time limit" : " wrote too much");
    return;
  }
  TCgiOutput output = ParseCgiOutput(result.Output);
  if (!output.HeadersEnded || output.Unsafe) {
    std::string errors(ascii::Trim(result.Errors));
    response.ErrorHeading = errors.empty() ? "CGI script " + parts.Path + " returned nothing"
                                           : "Internal Server Error: " + errors;
    return;
  }
  if (!output.Location.empty()) {
    if (output.Location.find("://") != std::string::npos) {
      response.Status = 302;
      response.Head.Set("Location", output.Location);
      return;
    }
    // Any other Location names a file of the web folder by its full path.
    auto relative = site_.Root().RelativeToRoot(output.Location);
    TResolution file;
    if (relative && TWebRoot::IsAcceptablePath("/" + *relative))
      file = site_.Root().OpenFileResponse(*relative);
    else
      file.Status = 403;
    ApplyResolution(request, parts, file, response);
    return;
  }
  response.Status = 200;
  response.IsError = false;
  response.Head = std::move(output.Entity);
  response.Body = std::move(output.Body);
  if (!output.Status.empty()) {
    int code = CgiStatusCode(output.Status);
    if (code == 0) {
      response.Status = 500;
      response.IsError = true;
      response.ErrorHeading = "CGI script " + parts.Path + " gave a malformed Status";
      response.Body.clear();
      return;
    }
    response.CgiStatus = output.Status;
  }
}

void THTTPServerThread::FinishHead(TResponse& r) const {
  if (!r.CgiStatus.empty()) {
    r.StatusLine = r.CgiStatus;
    r.Status = CgiStatusCode(r.CgiStatus);
    if (r.Status != 200) r.IsError = true;
  } else {
    r.StatusLine = StatusLineOf(r.Status);
    if (r.ErrorHeading.empty()) r.ErrorHeading = std::string(HttpStatusText(r.Status));
  }
  if (r.IsError) {
    r.KeepAlive = false;
    if (r.Head.Get("Content-Type").empty()) r.Head.Set("Content-Type", "text/html");
    if (r.Body.empty()) r.Body = ErrorPage(r.StatusLine, r.ErrorHeading);
    r.IsFile = false;
    r.File.Reset();
  }
  r.Head.Set("Content-Length", std::to_string(r.IsFile ? r.FileSize : r.Body.size()));
  r.Head.Set("Connection", r.KeepAlive ? "Keep-Alive" : "close");
  r.Head.Set("Server", kServerName);
  r.Head.Set("Cache-Control", "no-cache");
  r.Head.Set("Pragma", "no-cache");
}

bool THTTPServerThread::SendPortalPage(TPortalPages& pages, THttpRequest& request,
                                       const std::string& lowerUri, TResponse& response) {
  TPortalRequest portal;
  portal.ClientAddress = RemoteAddressText;
  portal.PortalUri = lowerUri;
  portal.PostBody = std::move(request.Body);  // a large body is not held twice
  portal.Language = ascii::LowerCase(request.Header("ACCEPT-LANGUAGE").substr(0, 2));
  portal.Referer = request.Header("REFERER");
  portal.ConnectionGone = socket_.Gone.get_token();
  std::optional<std::string> built = pages.BuildPortalPage(std::move(portal));
  if (!built) {
    SendError(503);  // the page did not come in time: the client may try again
    return false;
  }
  std::string page = std::move(*built);
  if (page.compare(0, kPortalRedirect.size(), kPortalRedirect) == 0) {
    socket_.WriteAll(page);
    return false;
  }
  // The head keeps the status the web folder gave the name; the page is the body.
  response.IsFile = false;
  response.File.Reset();
  response.Head.Set("Content-Length", std::to_string(page.size()));
  response.Head.Set("Connection", "close");
  std::string out = response.Head.Write(response.StatusLine);
  if (request.Method != "HEAD") out += page;
  socket_.WriteAll(out);
  return false;
}

bool THTTPServerThread::Send(const THttpRequest* request, TResponse& r) {
  bool head = request && request->Method == "HEAD";
  std::string out = r.Head.Write(r.StatusLine);
  if (!r.IsFile) {
    if (!head) out += r.Body;
    return socket_.WriteAll(out) == out.size() && r.KeepAlive;
  }
  if (head) return socket_.WriteAll(out) == out.size() && r.KeepAlive;
  // Small files go out with their head in one write.
  if (r.FileSize <= kReadSize) {
    size_t headSize = out.size();
    out.resize(headSize + r.FileSize);
    ssize_t n = ::pread(r.File.Get(), out.data() + headSize, r.FileSize, 0);
    if (n != static_cast<ssize_t>(r.FileSize)) {
      out.resize(headSize + std::max<ssize_t>(n, 0));
      socket_.WriteAll(out);
      return false;  // the file changed under us: the count sent is not the one announced
    }
    return socket_.WriteAll(out) == out.size() && r.KeepAlive;
  }
  if (socket_.WriteAll(out) != out.size()) return false;
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < r.FileSize) {
    size_t piece = std::min<uint64_t>(kSendPiece, r.FileSize - static_cast<uint64_t>(offset));
    ssize_t n = ::sendfile(socket_.Handle.Get(), r.File.Get(), &offset, piece);
    if (n <= 0) return false;
    socket_.IdleTicks = 0;
  }
  return r.KeepAlive;
}

}  // namespace qw
