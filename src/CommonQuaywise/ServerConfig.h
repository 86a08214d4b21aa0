#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "CommonQuaywise/CaptivePortalConfig.h"
#include "CommonQuaywise/DatabaseSettings.h"
#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/ServerPorts.h"
#include "platform/DateTime.h"
#include "platform/ProgramInstance.h"

namespace qw {

inline constexpr const char* kServerConfigFileName = "QuaywiseServer.ini";
// What the public-address lookup answers when it finds nothing; never written to the file.
inline constexpr const char* kNoPublicAddress = "localhost";

// The payment provider's web, image, mobile, analytics and content-delivery hosts, which
// customers must reach before they have logged in: the default of HostsAllowed.
inline constexpr const char* kDefaultHostsAllowed =
    "www.paypal.com,paypal.com,www.paypalobjects.com,paypalobjects.com,pics.paypal.com,"
    "m.paypal.com,mobile.paypal.com,c.paypal.com,t.paypal.com,www.paypal-cdn.com";
// The administrator password that the seeded hotspot location gives its router, unless
// DefaultDevicePassword says otherwise.
inline constexpr const char* kDefaultDevicePassword = "vexmoral";
// The shared secret the RADIUS servers have until RadiusSharedSecret is set: a known value,
// so the server says so at every start while it is unchanged.
inline constexpr const char* kDefaultRadiusSharedSecret = "tarnwelk";

// The edition setting that picks the payment return pages, the dialling prefix, the seed
// data and the name sent to the users web service. Not kept in the ini: false unless the
// build sets QW_INTERNATIONAL_EDITION or the program sets it at start.
bool InternationalEdition();
void SetInternationalEdition(bool international);

struct TCheckoutConfig {
  bool AutoOpenOnFirstOperation = true;
  bool DoNotRegisterOperationUnderLimit = true;
  Money RegisterLimitOperation;
  // The server runs without anyone at its screen: this answers the till's yes/no
  // questions (close the open till, open the closed one) in their place.
  bool AnswerTillQuestionsYes = true;
};

// Section DB: the connection settings the database module takes as they are, and the
// dates of the backups and the counter reset.
struct TDBConfig : TDatabaseSettings {
  std::string BackupFolder;
  TDateTime LastCompleteBakup = 0;
  TDateTime LastPartialBakup = 0;
  TDateTime LastResetCountersDate = 0;
};

// Section WebServer: the embedded web server's port and the bounds it puts on every
// client (the sizes in bytes, the times in seconds). Port 80 needs root or
// CAP_NET_BIND_SERVICE; tests and trial runs pick a free one.
struct TWebServerConfig {
  int32_t Port = 80;
  std::string BindAddress;  // dotted IPv4; empty for every address
  std::string RootFolder;   // empty: the WebServer folder beside the program
  int32_t MaxConnections = 512;
  int32_t MaxConnectionsPerClient = 32;
  int32_t MaxRequestLine = 8192;
  int32_t MaxHeaderBytes = 32768;
  int32_t MaxPortalBody = 65536;
  int32_t MaxBody = 1048576;
  int32_t MaxBodiesTotal = 33554432;  // request bodies held by all connections together
  int32_t RequestTimeout = 60;        // a whole request, from its first byte
  int32_t FirstRequestTimeout = 10;   // a connection's first request head, from its start
  int32_t BodyTimeout = 10;           // a body, from its head, plus a second per MinBodyRate
  int32_t MinBodyRate = 8192;         // bytes
  int32_t IdleTick = 60;              // the idle watchdog's tick; the sixth idle tick shuts
  int32_t CgiTimeLimit = 30;
  int32_t CgiMaxOutput = 4194304;
  std::string CgiUser = "nobody";             // CGI programs run as this user when we run as root
  int32_t PortalPageTimeout = 10;             // seconds a portal page may take before the 503
  std::string PortalTestLoginId = "QWPLMZ";   // a login form token always accepted
  std::string PortalHomePage = "/login.htm";  // where the portal's redirect page leads
  std::string PortalSampleHomePage = "http://www.example.com/";  // preview's home page
  // The schema location written into the reply block of an outside gateway's logon page.
  std::string GatewaySchemaLocation = "http://www.acmewisp.com/WISPAccessGatewayParam.xsd";
};

struct TExternalRadiusServerConfig {
  std::string Hostname;
  std::string SharedSecret;
  int32_t Port = 1812;  // UDP port of the outside server
};

// Every setting of QuaywiseServer.ini, plus the portal configuration (CaptivePortal.ini)
// and the list of the network's machines.
//
// Threads: no lock of its own. At start one thread creates and loads it; afterwards the
// engine thread and the main thread read and change it inside ServerLock. Engines read
// the members directly and keep no copies, but for the gateway: it takes the settings it
// forwards by at each of its starts (TBridgeSettings), since the routes, the DHCP server
// and the customers' network it then makes must agree with them until the next start.
//
// Load never fails because of what the file holds: a missing file, key or unreadable
// value gives the key's default. Load and Save raise std::system_error when a file exists
// but cannot be read, or cannot be written. Nothing is written except by Save.
class TServerConfig {
 public:
  // What the defaults and the portal configuration depend on; System() is the running
  // program's, tests pass their own.
  struct Environment {
    std::string dataFolder;    // the ini files and the default database folder
    std::string themesFolder;  // the portal's themes
    std::function<std::string()> computerName;
    std::function<int()> currentLanguage;  // 0..5, the language of the user interface
    TCaptivePortalConfig::TranslateInFn translateIn;
    static Environment System();
  };

  // The public-address lookup (GetPublicIPAddress) and the system's DNS servers
  // (GetDnsServers); System() is the running program's.
  struct NetworkLookups {
    std::function<std::string()> publicAddress;
    std::function<std::vector<std::string>()> dnsServers;
    static NetworkLookups System();
  };

  // Creates the portal configuration and the network list, then loads.
  explicit TServerConfig(Environment environment = Environment::System());

  void Load();
  void Save();
  // Public server address (from the file, else the lookup) and, when both DHCP DNS
  // servers are empty, the system's first two DNS servers; in memory only.
  void LoadNetworkSettings(const NetworkLookups& lookups = NetworkLookups::System());

  // Database name of the configured kind: empty for 0 and unknown kinds.
  std::string GetDBName() const;
  // UserDriveFolderPath in lower case with "\\localhost\" (any case) replaced by this
  // computer's share prefix.
  std::string GetUserDriveFolderPath() const;

  std::string IniFileName() const;
  const Environment& Env() const { return environment_; }

  // Section Misc.
  bool DisconnectionOnZeroCreditBalance = true;
  std::string WindowsUserAccount;
  bool LogURL = false;
  bool LogOnlyHTTP = true;
  bool LocalUserDrive = false;
  bool WizardCompleted = false;
  std::string HostsAllowed;
  std::string UserDriveFolderPath;
  std::string PrinterMonitorHostName;
  int32_t DisconnectMinutes = 5;
  // Failed logins: this many within the window block the workstation (source) for
  // LoginBlockSeconds, or hold the login back where it failed, for a block that grows up
  // to LoginMaxBlockSeconds (0 switches that count off).
  int32_t LoginFailuresPerWorkstation = 10;
  int32_t LoginFailuresPerLogin = 5;
  int32_t LoginFailuresWindowSeconds = 300;
  int32_t LoginBlockSeconds = 60;
  int32_t LoginMaxBlockSeconds = 900;
  // ServerErrors.txt moves aside past this size, and this many old ones are kept.
  int32_t ErrorLogMaxBytes = 10 * 1024 * 1024;
  int32_t ErrorLogOldFiles = 5;
  Money InExhaustionThresholdCredit;
  int64_t InExhaustionThresholTraffic = 1000;  // KB
  TDateTime InExhaustionThresholTime = 0;      // a time of day used as a duration
  // Section AccessFromWiredWorkstations.
  bool UseLoginPassword = true;
  bool UsePrepaidTickets = true;
  bool ShowTermsOfUse = false;
  // Section Operators.
  bool Passwordexpiration = false;
  int32_t ExpirationMonths = 3;
  int32_t PasswordMinCarTot = 8;
  int32_t PasswordMinCarNum = 0;
  int32_t PasswordMinCarLit = 0;
  int32_t PasswordMinSimb = 0;
  // The key of the stored operator passwords' scramble (ScrambleString); never logged.
  std::string PasswordScrambleKey;
  // Section NetworkList.
  std::vector<std::string> NetworkList;
  // Section Misc.
  bool ShowRemainingTime = false;
  bool NotifyCreditAlertInExhaustion = true;
  bool UseInternalNAT = true;
  bool UseMultipleServers = false;
  // The addresses (comma-separated IPv4) whose server list (message 43) a server that
  // knows no sibling yet takes over; empty: none.
  std::string SiblingListSenders;
  bool HotspotEnabled = false;
  bool RadiusServerEnabled = false;
  std::string RadiusSharedSecret;  // never holds a blank
  // The RADIUS servers' UDP ports, and whether an Access-Request must carry a
  // Message-Authenticator (RFC 3579) to be handled.
  int32_t RadiusAuthPort = 1812;
  int32_t RadiusAcctPort = 1813;
  bool RadiusRequireMessageAuthenticator = false;
  // The access gateway's own address for its default logoff page (port 3990, "/logoff"),
  // used when an Access-Request names none.
  std::string RadiusDefaultLogoffAddress = "10.1.0.1";
  std::string PublicServerAddress;
  // Section UsersDeletion.
  bool UsersDeletionDisabled = false;
  int32_t UsersDeletionLastMonth = 12;
  // Section Misc.
  bool AccessPointMode = true;
  bool UsaDCHPServer = true;
  bool AllowIPChange = true;
  uint8_t RedirectMode = 1;
  int32_t DHCPStartIP = 50;
  // New translated exchanges a LAN device may open per second (0: unbounded), and the
  // translation lifetimes in percent (tests shorten them).
  int32_t GatewayNewFlowsPerSecond = 500;
  int32_t GatewayNatLifetimePercent = 100;
  // The administration ports (TCP, e.g. SSH) that the server's firewalls keep open beside
  // its own services: a list such as "22, 2222".
  std::string AdministrationPorts = kDefaultAdministrationPorts;
  std::string DCHPDNSServer1;
  std::string DCHPDNSServer2;
  int32_t IDDefaultWeeklyRatePlan = 0;
  int32_t IDWIFIDefaultWeeklyRatePlan = 0;
  int32_t IDVoIPDefaultWeeklyRatePlan = 0;
  int32_t IDDefaultUserGroup = 0;
  int32_t DefaultNavigationMode = 1;
  int32_t MandatoryFields = 3;
  std::string Nic1;
  std::string Nic2;
  std::string IPRouterWANStr;
  std::string IPRouterLANStr;
  bool LockworkstationsAwaitingBalance = true;
  int32_t MaxUsersLoaded = 0;
  // Section Applications.
  bool TaskBarOnTop = true;
  bool HideNotFoundApplications = false;
  std::string UnMountPrg;
  std::string MountPrg;
  // Section Misc.
  bool AcceptOrders = true;
  bool PrinterMonitor = true;
  // The IP-information page (an address shown inside an H4 heading) and the users web
  // service's endpoint; either lookup is skipped while its setting is empty.
  std::string PublicAddressPage;
  std::string UsersWebServiceURL;
  // The https address of the page that gives a location's router its set-up script (the
  // router set-up text downloads it); no text for those routers while it is empty.
  std::string RouterScriptURL;
  // The users web service's SOAP namespace and the shop's account with it (customer code,
  // password, heading); its time limits in seconds, and the authorities that verify an
  // https endpoint (empty: the system's).
  std::string UsersWebServiceNamespace;
  std::string UsersWebServiceCustomerCode;
  std::string UsersWebServicePassword;
  std::string UsersWebServiceHeading;
  int32_t UsersWebServiceConnectTimeout = 5;
  int32_t UsersWebServiceTimeout = 15;
  std::string UsersWebServiceCAFile;
  // The SMTP server of the mail to customers (empty: no mail leaves), its account, whether
  // it must offer STARTTLS (else it is used when offered), the authorities that verify it
  // and its time limits in seconds.
  std::string SmtpServer;
  int32_t SmtpPort = 25;
  std::string SmtpAccount;
  std::string SmtpPassword;
  bool SmtpRequireTLS = false;
  std::string SmtpCAFile;
  int32_t SmtpConnectTimeout = 10;
  int32_t SmtpTimeout = 60;
  // The router password of the hotspot location that a new database gets.
  std::string DefaultDevicePassword;
  // Section Voip.
  bool UsaVoip = false;
  bool UsaAutenticazione = false;
  bool RichiediRegistrazionePerTelefonare = false;
  bool NATTraversal = true;
  bool SpecificaIndirizzoPubblico = false;
  int32_t DurataMinimaTelefonate = 5;
  std::string LoginRegistrazione;
  std::string PasswordRegistrazione;
  std::string PrefissoInternazionale;
  // Section PayPal.
  std::string EmailAccount;
  std::string URLReturnOK;
  std::string URLReturnKO;
  std::string Currency;
  bool UsePayPal = false;
  double PercentageAccredited = 100.0;
  // Where the customer's browser posts the buy-now form, and the https address that
  // confirms a payment notification with the authorities that verify it (empty: the
  // system's); nothing is confirmed, so nothing credited, while the address is empty.
  std::string PaymentPageAddress = "https://www.paypal.com/cgi-bin/webscr";
  std::string PaymentValidationEndpoint;
  std::string PaymentValidationCAFile;
  int32_t PaymentValidationTimeout = 20;  // seconds
  // The highest card recharge a customer may ask for.
  Money MaxCardRecharge = Money::FromDouble(500.0);
  // What one client address may cost the shop (0 or less: no bound): notifications it may
  // have confirmed with the provider in a minute, tickets it may hold reserved at once,
  // accounts it may open by the web form in an hour.
  int32_t PaymentValidationsPerAddressPerMinute = 20;
  int32_t TicketReservationsPerAddress = 2;
  int32_t WebRegistrationsPerAddressPerHour = 3;
  // Section SMSAuthentication.
  bool UseWired = false;
  bool UseWIFI = false;
  bool OnlyItalianNumber = true;
  uint8_t WiredNavigationMode = 1;
  uint8_t WIFINavigationMode = 1;
  int32_t IDWeeklyRatePlan = 0;
  int32_t IDWIFIWeeklyRatePlan = 0;
  int32_t IDWIFIGroup = 0;
  int32_t IDGroup = 0;
  int32_t IDInitialSubscriptionWired = 0;
  int32_t IDInitialSubscriptionWIFI = 0;
  bool UseInitialSubscriptionWired = false;
  bool UseInitialSubscriptionWIFI = false;
  Money InitialBalanceWired;
  Money InitialBalanceWIFI;
  int32_t AvailableSMS = -1;
  uint8_t NameAndLastNameRequired = 2;
  uint8_t BornDateRequired = 2;
  uint8_t CountryRequired = 0;
  uint8_t ResidenceAddressRequired = 0;
  uint8_t TelephoneRequired = 0;
  uint8_t EMailRequired = 0;
  std::string SMSSender;
  std::string SMSText;  // real CR and LF in memory
  // What SMS may cost the shop: sends a requester (client address or workstation) may ask
  // for in an hour, sends to one number in a day, sends of all in an hour; 0 or less: none.
  int32_t SmsPerRequesterPerHour = 3;
  int32_t SmsPerNumberPerDay = 3;
  int32_t SmsPerHour = 30;
  // Section CommandServer: what peers of TCP 9393 may cost the server.
  int32_t MaxConnections = 1000;             // open connections
  int32_t SilentConnectionSeconds = 30;      // until a first frame, else closed
  int32_t StalledReaderSeconds = 60;         // unsent replies that do not move, else closed
  int32_t UnsentRepliesLimitMB = 256;        // unsent replies of all connections together
  int32_t OperatorCheckFailures = 5;         // failed operator checks per address before a pause
  int32_t OperatorCheckLockoutSeconds = 60;  // the pause: every check from there fails
  // What one address, one name or one login may cost.
  int32_t MaxConnectionsPerAddress = 16;       // open connections of one peer address; 0 none
  int32_t WorkstationIdleSeconds = 150;        // a workstation's silence after it spoke
  int32_t IdleConnectionSeconds = 600;         // the same for every other client
  int32_t NewClientRowsPerAddress = 4;         // rows a hello adds, per address and minute
  int32_t NewClientRowsPerMinute = 60;         // the same from all addresses together
  int32_t OperatorLoginFailures = 10;          // failed checks of one login, from anywhere
  int32_t OperatorLoginDelaySeconds = 10;      // then that login's first hold
  int32_t OperatorLoginMaxDelaySeconds = 600;  // holds double up to this
  // Unfinished messages of all connections together; past it the connection that would
  // add to them is closed.
  int32_t PendingMessagesLimitMB = 64;
  // Orders (message 16) one workstation, and one peer address, may place in an hour.
  int32_t OrdersPerWorkstationPerHour = 20;
  int32_t OrdersPerAddressPerHour = 20;
  // Addresses besides this machine's loopback that may bill print jobs (messages 17 and
  // 18): dotted IPv4 addresses separated by commas, semicolons or blanks.
  std::string PrintBillingAddresses;
  // The operator list (logins and passwords) goes with the client configuration to
  // workstations on this machine's own networks (never the hotspot customers' one).
  bool OperatorListToWorkstations = true;
  // Section PrepaidTickets.
  bool AllowSold = true;
  bool DeleteExpired = true;
  bool ClearBelowThreshold = true;
  Money ThresholdCredit;

  TCaptivePortalConfig CaptivePortal;
  TCheckoutConfig Checkout;
  TDBConfig DB;
  TExternalRadiusServerConfig ExternalRadiusServer;
  TWebServerConfig WebServer;

 private:
  Environment environment_;
};

// One row of the key table that Load and Save both walk.
namespace config {

enum class Kind { Text, Boolean, Integer, Integer64, Byte, Float, Amount, DateTime, Time };

template <class T>
using FieldRef = T& (*)(TServerConfig&);
using Field = std::variant<FieldRef<std::string>, FieldRef<bool>, FieldRef<int32_t>,
                           FieldRef<int64_t>, FieldRef<uint8_t>, FieldRef<double>, FieldRef<Money>>;
using Value = std::variant<std::string, bool, int32_t, int64_t, uint8_t, double, Money>;

enum Flags : unsigned {
  kNoFlags = 0,
  kRemoveBlanks = 1,  // blanks removed when loaded and saved
  kLineMarkers = 2,   // CR and LF kept as "#13#" and "#10#" in the file
  kNotSaved = 4,      // the administrator's value stays in the file as written
};

struct Key {
  const char* section;
  const char* name;
  Kind kind;
  Field field;
  std::function<Value(const TServerConfig::Environment&)> defaultValue;
  unsigned flags = kNoFlags;
};

// Every key of QuaywiseServer.ini that Load reads, in the order it reads them.
const std::vector<Key>& Keys();

}  // namespace config

// CR as "#13#", then LF as "#10#"; Decode replaces the markers in any letter case.
std::string EncodeCRLF(const std::string& text);
std::string DecodeCRLF(const std::string& text);

// The one configuration of the program; created and loaded at start.
extern ProgramInstance<TServerConfig> ServerConfig;

}  // namespace qw
