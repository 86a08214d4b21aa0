#pragma once

#include <string>

#include "portal/PageTemplate.h"
#include "portal/PortalAdmission.h"
#include "portal/PortalForms.h"
#include "portal/PortalPages.h"

namespace qw {

class TWebEngine;

// The portal's account pages: the control panel, the change of password, the group's
// welcome message, the terms of use shown before a login, and the router set-up page of
// the operators. Built of the page engine's parts (templates, styles, translations,
// sessions and accounts) for one request; every value a page shows is escaped for where
// its template puts it, the welcome message alone being the operator's own HTML. Main
// thread, caller holds ServerLock.
class TAccountPages {
 public:
  explicit TAccountPages(TWebEngine& engine) : engine_(engine) {}

  // The customer's own page: credit, time, links to change his password, recharge and log
  // out. A client without the session the request names gets the access-denied page.
  std::string ControlPanel(const TPortalRequest& r, const TPortalAcceptance& a);
  // The form that changes the session customer's password (query and body parameters).
  std::string ChangeData(const TPortalRequest& r, const TPortalAcceptance& a);
  // The welcome message of the session customer's group, as the operator wrote it.
  std::string UserMessage(const TPortalRequest& r, const TPortalAcceptance& a);
  // Between the login form and the login: the terms to accept, or, once accepted, a page
  // that posts the login on at once. The login values go on unchanged.
  std::string TermsOfUse(const TPortalRequest& r, const TPortalAcceptance& a);
  // The set-up text of a location's router. It holds the RADIUS shared secret: only this
  // machine and the addresses of consoles with an operator logged in get it.
  std::string Setup(const TPortalRequest& r, const TPortalAcceptance& a);

 private:
  TFormResult ProcessPasswordChange(TPageTemplate& page, const std::string& params,
                                    int32_t sessionIndex, const std::string& specUser);
  std::string Link(const std::string& target, const std::string& specUser, int32_t text) const;
  bool MayReadSetup(const std::string& client) const;

  TWebEngine& engine_;
};

}  // namespace qw
