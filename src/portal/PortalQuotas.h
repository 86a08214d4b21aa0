#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "platform/DateTime.h"
#include "sessions/FailureThrottle.h"

namespace qw {

// What one client address may take of the portal at no cost to itself: accounts opened by
// the web form in an hour, and prepaid tickets held reserved at once. A bound of 0 or less
// bounds nothing. A refusal is logged once per burst. Times on the program clock; the
// bounds are given with each call, so that a changed setting applies at once. Main
// thread, caller holds ServerLock.
class TPortalQuotas {
 public:
  TPortalQuotas();

  // Whether address may open one more account (perHour counted in the last hour); the
  // account is counted by Registered once it exists.
  bool MayRegister(const std::string& address, int32_t perHour, TDateTime now);
  void Registered(const std::string& address, int32_t perHour, TDateTime now);

  // Whether address may reserve one more ticket while holding at most limit - 1: its
  // reservations count while they are younger than a reservation lasts and stillHeld
  // (idUser, mark) says the ticket still carries the mark (not sold or released since).
  using THeld = std::function<bool(int32_t idUser, const std::string& mark)>;
  bool MayReserve(const std::string& address, int32_t limit, TDateTime now, const THeld& stillHeld);
  void Reserved(const std::string& address, int32_t idUser, const std::string& mark, TDateTime now);

 private:
  struct TReservation {
    int32_t idUser = 0;
    std::string mark;
    TDateTime at = 0;
  };
  void DropLapsed(TDateTime now);

  TFailureThrottle registrations_;
  std::map<std::string, std::vector<TReservation>> reservations_;  // by address
  TLogBursts log_;
};

}  // namespace qw
