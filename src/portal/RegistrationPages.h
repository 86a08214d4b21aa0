#pragma once

#include <string>

#include "portal/PageTemplate.h"
#include "portal/PortalAdmission.h"
#include "portal/PortalPages.h"

namespace qw {

class TWebEngine;

// The portal's registration pages: an account opened by the web form (while web
// registration is on) or by the customer's mobile number, which gets the password by SMS
// (while SMS registration is on). Form fields are read one by one from the raw parameters,
// each decoded once; every value the page shows again is escaped for where its template
// puts it.
//
// The SMS goes out before the page is built: SendSmsBeforePage runs on the connection's
// thread and takes ServerLock for the checks and for the account, not while the SMS goes
// out, and leaves the outcome in the request for the page.
class TRegistrationPages {
 public:
  explicit TRegistrationPages(TWebEngine& engine) : engine_(engine) {}

  // Main thread, caller holds ServerLock.
  std::string RegisterWeb(const TPortalRequest& r, const TPortalAcceptance& a);
  std::string RegisterSms(const TPortalRequest& r, const TPortalAcceptance& a);

  // A connection's thread; takes ServerLock, so the caller must not hold it. When the
  // request is a sent SMS form that passes the page's checks, registers by SMS and sets
  // r.SmsRegistration to the connection manager's answer. Waits for the SMS service.
  static void SendSmsBeforePage(TWebEngine& engine, TPortalRequest& r);

 private:
  TWebEngine& engine_;
};

}  // namespace qw
