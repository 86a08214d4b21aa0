#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "CommonQuaywise/LogBursts.h"
#include "portal/PortalPages.h"
#include "sessions/FailureThrottle.h"

namespace qw {

// Posts form data (application/x-www-form-urlencoded) to an https address, the peer's
// certificate verified against caFile (empty: the system's authorities), and returns the
// answer's body. Raises EHttpError for an address that is not https, a failed transfer or
// an answer other than 2xx. Blocks for at most timeout; any thread.
std::string PostHTTPSForm(const std::string& address, std::string_view form,
                          const std::string& caFile, std::chrono::milliseconds timeout);

// Payment notifications, on the connection's thread before the page is queued (the page
// itself only answers the provider):
//  1. What can be checked without the provider is checked first, under ServerLock: a
//     completed payment to this shop's account (EmailAccount), in its Currency, with an
//     amount, a transaction id not applied before, for a login and an order. Anything
//     else is answered at once and changes nothing; the provider is not asked.
//  2. The provider's validation address is asked, without ServerLock, with the body as it
//     came, byte for byte, followed by "&cmd=_notify-validate"; its answer travels with
//     the request (TPortalRequest::PaymentValidation). Each sender address may have the
//     provider asked PaymentValidationsPerAddressPerMinute times a minute.
//  3. A notification the provider answered "VERIFIED" is applied under ServerLock, in one
//     database transaction with the record of its transaction id (PaymentNotifications),
//     so that it applies once: a card recharge credits what was paid (never more than the
//     order's amount) times PercentageAccredited; a package changes the account, and an
//     open session of the package's mode gets it at once (others at their next login); a
//     ticket is handed over and its code mailed. The open session and the mail follow
//     once the transaction is committed.
// Failures are logged with the transaction, the login and the amount.
class TPaymentValidator {
 public:
  TPaymentValidator();
  // False when the notification is to be answered as busy, so that the provider sends it
  // again: the provider could not be asked, the sender asked too often, or a confirmed
  // payment could not be applied (a database failure: nothing of it is kept). With no
  // validation address set nothing is asked and nothing will be applied. Takes
  // ServerLock: the caller must not hold it.
  bool Validate(TPortalRequest& request);

 private:
  bool TakePostBack(const std::string& sender, int32_t perMinute);
  void Note(const std::string& key, const std::string& line);

  std::mutex lock_;
  TLogBursts log_;              // guarded by lock_
  TFailureThrottle postBacks_;  // guarded by lock_; posts to the provider per sender
};

}  // namespace qw
