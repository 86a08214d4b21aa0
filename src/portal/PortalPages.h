#pragma once

#include <optional>
#include <stop_token>
#include <string>

namespace qw {

// What a connection hands over for one of the captive portal's pages.
struct TPortalRequest {
  std::string ClientAddress;  // dotted IPv4 of the peer
  std::string PortalUri;      // the request URI, lower-cased, query included
  std::string PostBody;
  std::string Language;  // the first two letters of Accept-Language, lower-cased
  std::string Referer;
  // A payment notification: the provider's answer to its post-back (set on the connection's
  // thread before the page is built), nullopt when it was not asked.
  std::optional<std::string> PaymentValidation;
  // A sent SMS registration form: the connection manager's answer ("OK" or "ErrorMsg=..."),
  // set on the connection's thread before the page is built; nullopt when not asked.
  std::optional<std::string> SmsRegistration;
  // Requested when the connection goes (the server stops, or closes it to make room or
  // for idleness): its page is not wanted any more.
  std::stop_token ConnectionGone;

  // The URI without its query (what a log line may show: the query may hold a password).
  std::string Path() const { return PortalUri.substr(0, PortalUri.find('?')); }
  // The text after the URI's first "?", or empty.
  std::string Query() const {
    size_t q = PortalUri.find('?');
    return q == std::string::npos ? std::string() : PortalUri.substr(q + 1);
  }
};

// The portal's pages, as the web server sees them. Installed by the portal once its page
// engine exists; until then the portal's page names are served like any other path.
//
// BuildPortalPage runs on a connection thread and may block while the page is built
// elsewhere; it returns the page text, or a whole response when the text starts with
// "HTTP/1.1 302 Temporary Redirect"; nullopt when the page could not be built in time,
// which the connection answers with 503. Only requests that parsed cleanly reach it.
class TPortalPages {
 public:
  virtual ~TPortalPages() = default;
  virtual std::optional<std::string> BuildPortalPage(TPortalRequest request) = 0;
  // Whether a client's connections carry one request each (then they close after the
  // answer). Any thread.
  virtual bool OneRequestPerConnection(const std::string& clientAddress) const {
    (void)clientAddress;
    return false;
  }
};

}  // namespace qw
