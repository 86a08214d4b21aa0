#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "CommonQuaywise/LogBursts.h"
#include "portal/PortalPages.h"

namespace qw {

// Posts form data (application/x-www-form-urlencoded) to an https address, the peer's
// certificate verified against caFile (empty: the system's authorities), and returns the
// answer's body. Raises EHttpError for an address that is not https, a failed transfer or
// an answer other than 2xx. Blocks for at most timeout; any thread.
std::string PostHTTPSForm(const std::string& address, std::string_view form,
                          const std::string& caFile, std::chrono::milliseconds timeout);

// The confirmation of payment notifications, on the connection's thread before the page is
// queued for the main thread: the provider's validation address is asked with the body as
// it came, byte for byte, followed by "&cmd=_notify-validate", and its answer travels
// with the request (TPortalRequest::PaymentValidation). Takes ServerLock only briefly, to
// read the settings: the post is made without it, so the portal and the other engines go
// on meanwhile. Failures are logged in bursts.
class TPaymentValidator {
 public:
  TPaymentValidator();
  // False when the provider could not be asked: the notification is answered as busy, so
  // that the provider sends it again. With no validation address set nothing is asked and
  // nothing will be confirmed.
  bool Validate(TPortalRequest& request);

 private:
  std::mutex logLock_;
  TLogBursts failures_;  // guarded by logLock_
};

}  // namespace qw
