#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"
#include "sessions/SessionTraffic.h"

namespace qw {

// A span in the long time format, with the whole days and ":" before it from a day on;
// a span below 0 shows as 0.
std::string SpanText(TDateTime span);

// The state of a session's VoIP calls, one call at a time.
struct TVoIPCall {
  int32_t IDVoIPWeeklyRatePlan = 0;
  int32_t IDCall = 0;                // Calls row of the running call
  int32_t TelefonateCompletate = 0;  // calls completed in the session
  int32_t StepsCharged = 0;          // steps of the running call charged so far
  TInfoTariffaVoIP Tariffa;          // the customer's price for the dialled number
  TVoipProvider Provider;            // the carrier that routes the call
  bool TelefonataInCorso = false;    // a call is running
  bool CallAuthorized = false;
  TDateTime LastVoIPCharge = 0;  // the call is charged by the minute up to here
  TDateTime InizioTelefonataCorrente = 0;
  std::string TelephoneNumber;
  // SIP state of the call, filled and read by the SIP engine.
  std::string FromAddress;
  std::string AckText;
  std::string ViaBranch;
  std::string CallID;
  std::string FromTag;           // the phone's tag of the call's dialog
  std::string ToTag;             // the carrier's tag, from the answer that started the call
  std::string CarrierChallenge;  // the carrier's last digest challenge of the call
  int32_t CSeq = 0;
  int32_t ContactPort = 0;       // of the INVITE's first Contact: where the phone listens
  Money CostoTelefonataInCorso;  // charged for the running call so far
};

// What a VoIP charge did: an amount above 0 was charged; the credit of a prepaid
// customer ran out (the caller ends the session).
struct TVoIPChargeResult {
  bool charged = false;
  bool exhausted = false;
};

// The limits of a remote-location session for the access server; all 0 when not set.
struct TRadiusLimits {
  int64_t SessionTimeout = 0;  // seconds
  int64_t IdleTimeout = 0;     // seconds
  int64_t TrafficLimit = 0;    // bytes
  int64_t UploadBitsPerSecond = 0;
  int64_t DownloadBitsPerSecond = 0;
};

// One open customer session: the customer's data copied at login, the charging state,
// the running VoIP call, the device's network identity and the gateway objects it owns.
// Created and filled by the login, kept in the connection manager's list, freed by the
// logout. Caller holds ServerLock for every operation; the record has no
// lock of its own. Database failures of the VoIP operations reach the caller.
class TConnectedUser {
 public:
  // Every number and flag 0, every text empty, LastSeen now; the gateway objects from the
  // registered factory (none without one).
  TConnectedUser();
  ~TConnectedUser();
  TConnectedUser(const TConnectedUser&) = delete;
  TConnectedUser& operator=(const TConnectedUser&) = delete;

  int32_t IDUser = 0;
  int32_t IDSession = 0;
  int32_t IDGroup = 0;
  int32_t Language = 0;
  int32_t UserType = 0;  // 0 account, 1 prepaid ticket, 2 and 3 temporary users
  std::string Login;
  std::string Password;
  std::string Name;
  std::string LastName;
  std::string Address;
  std::string ZIPCODE;
  std::string City;
  std::string Country;
  std::string Telephone;
  std::string Email;
  std::string Province;
  std::string CodiceBiglietto;  // a ticket's code, else empty
  Money Balance;                // Users.Balance at login
  Money Cost;                   // charged during the session so far
  Money CoinAmount;             // coins inserted at the workstation
  int64_t TrafficoGeneratoByte = 0;
  std::string HomePage;
  TDateTime AvailableTime = 0;  // time allowance (mode 4)
  int64_t AvailableKB = 0;      // traffic allowance (mode 2)
  TDateTime FlatStartingDate = 0;
  TDateTime FlatEndDate = 0;
  int32_t IDWeeklyRatePlan = 0;
  int32_t BandIndex = 0;  // the step of Rate last entered
  TInfoTariffa Rate;
  Money PendingPayment;
  bool PaymentPending = false;
  bool CreditoInEsaurimento = false;
  bool RechargeMode = false;
  std::string PaymentKey;
  bool WIFIAlertFullScreen = false;
  bool ShowWIFIAlert = false;
  int32_t WIFIAlertWidth = 0;
  int32_t WIFIAlertHeight = 0;
  TVoIPCall VoIP;
  uint8_t NavigationMode = 0;  // 0 post-paid, 1 prepaid, 2 traffic, 3 flat, 4 time, 5 free
  TDateTime SessionStart = 0;
  TDateTime LastCharge = 0;
  TDateTime LastSeen = 0;
  std::string LogData;
  uint8_t HostOctet = 0;
  uint8_t ConncectionType = 0;  // 0 wired, 1 LAN hotspot, 2 second LAN, 3 remote location
  std::string IP;
  std::string PublicHostName;
  std::string ComputerName;
  std::string MACAddress;
  int32_t IDWorkstation = 0;
  int32_t IDWorkstationType = 0;  // 1 PC, 2 VoIP phone, 8 kiosk PC
  int32_t InfoFlags = 0;
  TDateTime SIPRegistrationExpiration = 0;
  std::string AcctSessionId;
  std::string NASIdentifier;
  // Where the location's Access-Request for this session came from (kind 3): the router
  // whose log lines count for the session.
  std::string NASAddress;
  std::string LogoffURL;
  bool LimitsChanged = false;
  bool DisconnectSent = false;

  // The navigation log, filter and bandwidth limiter; nullptr when the gateway registered
  // no factory.
  TSessionTraffic* Traffic() const { return traffic_.get(); }

  Money GetResidualCredit() const { return Balance - Cost; }
  // AvailableTime less the time since the session start.
  TDateTime GetResidualTime() const;
  // Traffic in kilobytes, rounded to the nearest (a half to the even neighbour).
  int64_t GetTrafficKB() const;
  int64_t GetResidualKB() const { return AvailableKB - GetTrafficKB(); }
  bool IsSIPRegistered() const;
  // PublicHostName when the Voip setting SpecificaIndirizzoPubblico is on and it is not
  // empty, else the server's public address.
  std::string GetVoIPPublicAddress() const;

  // The navigation time that the credit (the residual credit, or the starting balance)
  // still buys: by the hourly price (23 h 59 min when it is 0), or from the current step
  // on, each further step while the credit lasts and the rest at the hourly price.
  TDateTime GetCreditTime(bool useResidual) const;

  // Charges the running call up to now: by steps (every step begun, each once) or by the
  // second at the price per minute. A prepaid customer whose credit does not cover a new
  // step is not charged and reported exhausted, as is one left below 0 when the setting
  // DisconnectionOnZeroCreditBalance is on.
  TVoIPChargeResult ChargeVoIPCall();
  // The SIP engine, when a call is answered: the Calls row, the call state and the
  // answer charge; the consoles are told.
  void StartVoIPCall();
  // The SIP engine at hang-up and the logout: the final charge and the Calls row closed;
  // a call shorter than DurataMinimaTelefonate leaves no row and is refunded.
  void EndVoIPCall();

  // The limits of a remote-location session for Interim-Update replies. Time and
  // traffic left are never negative; rates and traffic are capped at 2^32 - 1.
  TRadiusLimits GetRadiusLimits() const;

  // Asks the access server of the session's location to end it; DisconnectSent once the
  // request went out. Failures are logged and swallowed.
  void SendRADIUSDisconnectMessage();

  // Takes amount from the customer's Balance (a negative amount gives it back) and, in the
  // same transaction, writes the session row's running Cost and its end date, so that a
  // session cut short by a crash is closed by the start-up clean-up with what it paid.
  // Cost grows only when the transaction committed; a failure reaches the caller.
  void DebitBalance(Money amount);
  // Takes amount from a customer's Balance alone (a negative amount gives it back), the
  // amount bound and the result kept to four decimals; takes ServerLock.
  static void DebitUser(int32_t idUser, Money amount);
  // The session row's running cost and end date alone (inside the caller's transaction).
  void WriteRunningCost(Money cost) const;

  // The summary shown to the customer after logout, in the given language.
  std::string GetPostLogoutInfo(int32_t language) const;

  // The hidden fields of the payment provider's buy-now form for this customer. Every
  // value is quoted and escaped for HTML; the login travels URL-encoded.
  std::string GetPayPalButtonHtml(const std::string& itemName, const std::string& statusText,
                                  const std::string& amountText, const std::string& extraStatusText,
                                  const std::string& returnURL,
                                  const std::string& extraNotifyText) const;

 private:
  void ChargeAmount(Money amount);

  std::unique_ptr<TSessionTraffic> traffic_;
};

}  // namespace qw
