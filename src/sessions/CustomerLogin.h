#pragma once

#include <memory>
#include <string>

#include "sessions/ConnectionManager.h"

namespace qw {

class TDbQuery;
class TConnectedUser;

// One run of the customer login (TConnectionManager::Login, defined in CustomerLogin.cpp, so
// that the manager does not include the login): finds the customer, checks
// the account, the group, the rate and the credit, and opens the session.
//
// The opening is all or nothing: the logged-in mark, the Sessions row, the workstation
// binding, the registry defaults of the profile and the first charge are written in one
// transaction, and the session joins the list only after it committed. A failure part way
// leaves no list entry, no open row and the balance as it was; the client gets the error.
// The logged-in mark is set only on a row that does not carry it yet, so two logins of
// one customer racing (here or on a sibling server sharing the database) open one session.
//
// Refusals answer with the texts of the checks that refuse. Failed credentials are counted
// by the manager's throttle; a blocked workstation or login gets the text of a wrong
// password. Under ServerLock held by the caller.
class TCustomerLogin {
 public:
  TCustomerLogin(TConnectionManager& manager, TLoginRequest& request, std::string& reply);
  ~TCustomerLogin();

  // The index of the new session, or -1.
  int Run();

 private:
  bool WorkstationChecks();
  bool FindUser();
  bool FindTicket();
  bool FindAccount();
  void RefuseMissingUser();
  void FillSession();
  bool Checks();
  bool CreditCheck();
  bool GroupRules();
  int Open();
  void OpenInTransaction();
  void BindWorkstation();
  void FirstCharge();
  void AfterOpening();
  void CreateUserDrive();

  void Refuse(int32_t text);  // Reply := ErrorMsg= + text of the current language
  void Append(const std::string& message);
  std::string IdentityLines() const;
  int32_t ConnectionLanguage() const;
  int32_t CustomerLanguage() const;
  std::string ThrottleWorkstationKey() const;
  std::string ThrottleLoginKey() const;
  int32_t WorkstationType() const;

  TConnectionManager& manager_;
  TLoginRequest& request_;
  std::string& reply_;
  std::unique_ptr<TDbQuery> user_;
  std::unique_ptr<TDbQuery> group_;
  std::unique_ptr<TConnectedUser> session_;
  bool ticket_ = false;
};

// A customer's folder name for the user drives: name, last name and id, with path
// separators, "..", control characters and ":" taken out so it stays one folder below
// its base.
std::string UserDriveFolderName(const std::string& name, const std::string& lastName,
                                int32_t idUser);

}  // namespace qw
