#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "CommonQuaywise/Money.h"

namespace qw {

// Services that several engines of the server share: the recharge of a customer's balance
// with its till record. (The consoles' messages 200 and 231 are built in SocketsManager.h.)

// Adds amount to a customer's Balance and books it in the till (type 8, payment mode 1,
// operator 1, text 311 with the customer's "LastName Name"), both in one transaction:
// either both are stored or neither is. The customer is the row with idUser when it is
// above 0, else the one whose Login equals login without regard to case (wildcard
// characters in it mean nothing; of several such rows, the lowest IDUser). The balance is
// changed relatively (Balance = Balance + amount), never written back whole.
// Afterwards, when idUser is above 0, the customer's open prepaid or post-paid session in
// ConnectionManager gets the amount too (AddSessionCredit; notifyWorkstation pushes its new
// status); sessions that count traffic or time are left as they are.
// True when it was done; false when there is no such customer or anything failed (a
// failure is logged at level 0). Never raises.
bool RechargeUser(int32_t idUser, bool notifyWorkstation, const std::string& login, Money amount);

// The database half of RechargeUser: the balance and the till record, together (inside
// the caller's transaction when there is one, which then keeps or undoes them with its own
// work). The id of the customer recharged, 0 (nothing written) when there is none. Raises
// on any failure. Caller holds ServerLock.
int64_t BookRecharge(int32_t idUser, const std::string& login, Money amount);
// The session half: the customer's open prepaid or post-paid session gets amount;
// sessions that count traffic or time are left as they are. Caller holds ServerLock.
void CreditOpenSession(int32_t idUser, bool notifyWorkstation, Money amount);

// A console on another computer once got a network share of the database folder. The
// database here is a local file that no console opens itself: there is nothing to share.
void GrantFolderAccess();

}  // namespace qw
