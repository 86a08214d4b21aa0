#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

class TConnectedUser;
class TDbQuery;

// The profile a workstation gets in the reply to a successful login: who the customer is,
// the group's desktop policy, menus, bookmarks, applications, keyword filter, user files,
// registry keys, alerts and terms of use, as name=value lines each ended by CR LF.
//
// Every value loses its CR and LF, so that no stored text (a customer's name) can add a
// line of its own to the profile. The reply carries the customer's clear password (the
// workstation reads it); it is masked wherever the reply is traced.
//
// Building it also sets the session's HomePage, LogData and WIFI alert fields, and stores
// the group's default of an upgradable registry key the customer never had. Database
// failures reach the caller (the login undoes the opening).
class TLoginReply {
 public:
  // user and group: the rows of the login (current); workstation may be null.
  TLoginReply(const TDbQuery& user, const TDbQuery& group, TConnectedUser& session,
              const TDbQuery* workstation)
      : user_(user), group_(group), session_(session), workstation_(workstation) {}

  std::string Build();

 private:
  void Line(std::string_view name, std::string_view value);
  void Flag(std::string_view name, bool value);
  void UserField(std::string_view key, std::string_view column);
  void GroupFlag(std::string_view column);
  void Bookmarks(int64_t group);
  void Applications(int64_t group);
  void Keywords(int64_t group);
  void UserFiles(int64_t group);
  void RegistryKeys(int64_t group);
  void Alerts();
  void TermsOfUse();
  void SessionSideEffects();

  const TDbQuery& user_;
  const TDbQuery& group_;
  TConnectedUser& session_;
  const TDbQuery* workstation_;
  std::string text_;
};

// A flag column: null counts as off here (a policy flag that was never set grants
// nothing).
bool FlagOf(const TDbQuery& row, std::string_view column);

}  // namespace qw
