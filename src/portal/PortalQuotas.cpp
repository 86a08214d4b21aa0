#include "portal/PortalQuotas.h"

#include <chrono>
#include <cmath>

#include "CommonQuaywise/ErrorLog.h"
#include "portal/ShopOrders.h"

namespace qw {

namespace {

using namespace std::chrono_literals;

TFailureThrottle::TTime ProgramTime(TDateTime now) {
  return TFailureThrottle::TTime(std::llround(now * kMillisecondsPerDay));
}

bool Lapsed(TDateTime at, TDateTime now) {
  return now - at >= kReservationMinutes / 1440.0 || now < at;
}

}  // namespace

TPortalQuotas::TPortalQuotas()
    : registrations_({}), log_(1min, [](const std::string& line) { LogQuietly(line, 1); }) {}

bool TPortalQuotas::MayRegister(const std::string& address, int32_t perHour, TDateTime now) {
  registrations_.SetSettings({perHour, 1h, 1h, 4096});
  if (!registrations_.Blocked(address, ProgramTime(now))) return true;
  log_.Note("registrations " + address,
            "Web registration refused: " + address +
                " opened its accounts of the hour (WebRegistrationsPerAddressPerHour)");
  return false;
}

void TPortalQuotas::Registered(const std::string& address, int32_t perHour, TDateTime now) {
  registrations_.SetSettings({perHour, 1h, 1h, 4096});
  registrations_.Failed(address, ProgramTime(now));
}

bool TPortalQuotas::MayReserve(const std::string& address, int32_t limit, TDateTime now,
                               const THeld& stillHeld) {
  if (limit <= 0) return true;
  DropLapsed(now);
  auto found = reservations_.find(address);
  if (found == reservations_.end()) return true;
  std::erase_if(found->second, [&](const TReservation& r) { return !stillHeld(r.idUser, r.mark); });
  if (found->second.size() < static_cast<size_t>(limit)) return true;
  log_.Note("reservations " + address,
            "Ticket reservation refused: " + address +
                " holds its tickets reserved (TicketReservationsPerAddress)");
  return false;
}

void TPortalQuotas::Reserved(const std::string& address, int32_t idUser, const std::string& mark,
                             TDateTime now) {
  DropLapsed(now);
  reservations_[address].push_back({idUser, mark, now});
}

// Only live reservations stay: they are bounded by the tickets there are.
void TPortalQuotas::DropLapsed(TDateTime now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    std::erase_if(it->second, [&](const TReservation& r) { return Lapsed(r.at, now); });
    it = it->second.empty() ? reservations_.erase(it) : std::next(it);
  }
}

}  // namespace qw
