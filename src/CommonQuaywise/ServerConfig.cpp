#include "CommonQuaywise/ServerConfig.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/Operatore.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "platform/IniFile.h"
#include "platform/NetworkInfo.h"

namespace qw {

ProgramInstance<TServerConfig> ServerConfig("ServerConfig");

namespace {

#ifdef QW_INTERNATIONAL_EDITION
std::atomic<bool> internationalEdition{true};
#else
std::atomic<bool> internationalEdition{false};
#endif

using Env = TServerConfig::Environment;

constexpr const char* kMisc = "Misc";
constexpr const char* kNetworkList = "NetworkList";
constexpr int kMaxNetworkMachines = 10000;  // a damaged count must not stall the load

constexpr const char* kDiscImageTool = "\"%PROGRAMFILES%\\Daemon Tools Lite\\Daemon.exe\"";

}  // namespace

bool InternationalEdition() {
  return internationalEdition.load();
}
void SetInternationalEdition(bool international) {
  internationalEdition = international;
}

std::string EncodeCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "#13#";
    else if (c == '\n')
      out += "#10#";
    else
      out += c;
  }
  return out;
}

std::string DecodeCRLF(const std::string& text) {
  return ReplaceAllStr("#10#", "\n", ReplaceAllStr("#13#", "\r", text));
}

namespace config {

namespace {

// A member of TServerConfig, as a plain function so that the table can hold it.
#define QW_FIELD(member)           \
  [](TServerConfig & c) -> auto& { \
    return c.member;               \
  }

template <class T>
std::function<Value(const Env&)> Constant(T value) {
  return [value](const Env&) -> Value { return value; };
}

template <class T>
std::function<Value(const Env&)> Computed(T (*compute)(const Env&)) {
  return [compute](const Env& env) -> Value { return compute(env); };
}

Key Text(const char* s, const char* n, FieldRef<std::string> f, std::string def,
         unsigned flags = kNoFlags) {
  return {s, n, Kind::Text, f, Constant(std::move(def)), flags};
}
Key Text(const char* s, const char* n, FieldRef<std::string> f, std::string (*def)(const Env&),
         unsigned flags = kNoFlags) {
  return {s, n, Kind::Text, f, Computed(def), flags};
}
Key Bool(const char* s, const char* n, FieldRef<bool> f, bool def) {
  return {s, n, Kind::Boolean, f, Constant(def)};
}
Key Bool(const char* s, const char* n, FieldRef<bool> f, bool (*def)(const Env&)) {
  return {s, n, Kind::Boolean, f, Computed(def)};
}
Key Int(const char* s, const char* n, FieldRef<int32_t> f, int32_t def, unsigned flags = kNoFlags) {
  return {s, n, Kind::Integer, f, Constant(def), flags};
}
Key Int64(const char* s, const char* n, FieldRef<int64_t> f, int64_t def) {
  return {s, n, Kind::Integer64, f, Constant(def)};
}
Key Byte(const char* s, const char* n, FieldRef<uint8_t> f, uint8_t def) {
  return {s, n, Kind::Byte, f, Constant(def)};
}
Key Float(const char* s, const char* n, FieldRef<double> f, double def) {
  return {s, n, Kind::Float, f, Constant(def)};
}
Key Amount(const char* s, const char* n, FieldRef<Money> f, double def) {
  return {s, n, Kind::Amount, f, Constant(Money::FromDouble(def))};
}
Key DateTime(const char* s, const char* n, FieldRef<double> f, TDateTime (*def)(const Env&)) {
  return {s, n, Kind::DateTime, f, Computed(def)};
}
Key Time(const char* s, const char* n, FieldRef<double> f, TDateTime def) {
  return {s, n, Kind::Time, f, Constant(def)};
}

bool FrenchInterface(const Env& env) {
  return env.currentLanguage && env.currentLanguage() == kLanguageFrench;
}
std::string UserDriveShare(const Env& env) {
  return "\\\\" + (env.computerName ? env.computerName() : GetLocalComputerName()) +
         "\\Torvanelle Quaywise Data";
}
std::string AccessDBFolder(const Env& env) {
  return env.dataFolder + "/" + kAccessDBFolderName;
}
std::string BackupRoot(const Env& env) {
  // Beside the data folder, as the backups of a Windows server sit outside its data.
  auto slash = env.dataFolder.rfind('/');
  std::string parent = slash == std::string::npos ? "." : env.dataFolder.substr(0, slash);
  return parent + "/Torvanelle Quaywise Backup";
}
TDateTime Today(const Env&) {
  return Date();
}
TDateTime WeekAgo(const Env&) {
  return Now() - 7;
}
std::string PaymentDonePage(const Env&) {
  return InternationalEdition() ? "http://www.torvanelle.com/quaywise/payment_ok.htm"
                                : "http://www.torvanelle.it/quaywise/pagamento_ok.htm";
}
std::string PaymentCancelledPage(const Env&) {
  return InternationalEdition() ? "http://www.torvanelle.com/quaywise/payment_cancelled.htm"
                                : "http://www.torvanelle.it/quaywise/pagamento_annullato.htm";
}
std::string DiallingPrefix(const Env&) {
  return InternationalEdition() ? "" : "0039";
}

std::vector<Key> BuildKeys() {
  const TDateTime twoMinutes = 2.0 / 1440;
  // Section DB's defaults are those of the settings struct the database module shares.
  const TDatabaseSettings dbDefaults;
  return {
      Text("Misc", "HostsAllowed", QW_FIELD(HostsAllowed), kDefaultHostsAllowed),
      Int("Misc", "MaxUsersLoaded", QW_FIELD(MaxUsersLoaded), 0),
      Amount("Misc", "InExhaustionThresholdCredit", QW_FIELD(InExhaustionThresholdCredit), 0.25),
      Int64("Misc", "InExhaustionThresholTraffic", QW_FIELD(InExhaustionThresholTraffic), 1000),
      Time("Misc", "InExhaustionThresholTime", QW_FIELD(InExhaustionThresholTime), twoMinutes),
      Bool("Misc", "LockworkstationsAwaitingBalance", QW_FIELD(LockworkstationsAwaitingBalance),
           true),
      Bool("Misc", "NotifyCreditAlertInExhaustion", QW_FIELD(NotifyCreditAlertInExhaustion), true),
      Bool("Misc", "ShowRemainingTime", QW_FIELD(ShowRemainingTime), false),
      Bool("Misc", "DisconnectionOnZeroCreditBalance", QW_FIELD(DisconnectionOnZeroCreditBalance),
           true),
      Bool("Misc", "LogURL", QW_FIELD(LogURL), FrenchInterface),
      Bool("Misc", "LogOnlyHTTP", QW_FIELD(LogOnlyHTTP), true),
      Int("Misc", "DefaultNavigationMode", QW_FIELD(DefaultNavigationMode), 1),
      Int("Misc", "IDDefaultWeeklyRatePlan", QW_FIELD(IDDefaultWeeklyRatePlan), 0),
      Int("Misc", "IDWIFIDefaultWeeklyRatePlan", QW_FIELD(IDWIFIDefaultWeeklyRatePlan), 0),
      Int("Misc", "IDVoIPDefaultWeeklyRatePlan", QW_FIELD(IDVoIPDefaultWeeklyRatePlan), 0),
      Int("Misc", "IDDefaultUserGroup", QW_FIELD(IDDefaultUserGroup), 0),
      Int("Misc", "MandatoryFields", QW_FIELD(MandatoryFields), 3),

      Bool("Operators", "Passwordexpiration", QW_FIELD(Passwordexpiration), false),
      Int("Operators", "ExpirationMonths", QW_FIELD(ExpirationMonths), 3),
      Int("Operators", "PasswordMinCarTot", QW_FIELD(PasswordMinCarTot), 8),
      Int("Operators", "PasswordMinCarNum", QW_FIELD(PasswordMinCarNum), 0),
      Int("Operators", "PasswordMinCarLit", QW_FIELD(PasswordMinCarLit), 0),
      Int("Operators", "PasswordMinSimb", QW_FIELD(PasswordMinSimb), 0),
      Text("Operators", "PasswordScrambleKey", QW_FIELD(PasswordScrambleKey),
           std::string(kDefaultOperatorPasswordKey)),

      Bool("Applications", "HideNotFoundApplications", QW_FIELD(HideNotFoundApplications), false),
      Bool("Applications", "TaskBarOnTop", QW_FIELD(TaskBarOnTop), true),
      Text("Applications", "MountPrg", QW_FIELD(MountPrg),
           std::string(kDiscImageTool) + " -mount 0,\"%IMAGEFILENAME%\" %EXTRAPARAMS%"),
      Text("Applications", "UnMountPrg", QW_FIELD(UnMountPrg),
           std::string(kDiscImageTool) + " -unmount 0 %EXTRAPARAMS%"),

      Bool("AccessFromWiredWorkstations", "UseLoginPassword", QW_FIELD(UseLoginPassword), true),
      Bool("AccessFromWiredWorkstations", "UsePrepaidTickets", QW_FIELD(UsePrepaidTickets), true),
      Bool("AccessFromWiredWorkstations", "ShowTermsOfUse", QW_FIELD(ShowTermsOfUse), false),

      Bool("Misc", "AcceptOrders", QW_FIELD(AcceptOrders), true),
      Bool("Misc", "PrinterMonitor", QW_FIELD(PrinterMonitor), true),
      Text("Misc", "WindowsUserAccount", QW_FIELD(WindowsUserAccount), ""),

      Bool("Checkout", "AutoOpenOnFirstOperation", QW_FIELD(Checkout.AutoOpenOnFirstOperation),
           true),
      Bool("Checkout", "DoNotRegisterOperationUnderLimit",
           QW_FIELD(Checkout.DoNotRegisterOperationUnderLimit), true),
      Amount("Checkout", "RegisterLimitOperation", QW_FIELD(Checkout.RegisterLimitOperation), 0.1),
      Bool("Checkout", "AnswerTillQuestionsYes", QW_FIELD(Checkout.AnswerTillQuestionsYes), true),

      Text("ExternalRadiusServer", "Hostname", QW_FIELD(ExternalRadiusServer.Hostname), "",
           kNotSaved),
      Text("ExternalRadiusServer", "SharedSecret", QW_FIELD(ExternalRadiusServer.SharedSecret), "",
           kNotSaved),
      Int("ExternalRadiusServer", "Port", QW_FIELD(ExternalRadiusServer.Port), 1812, kNotSaved),

      Byte("DB", "DBType", QW_FIELD(DB.DBType), dbDefaults.DBType),
      Text("DB", "AccessDataPathname", QW_FIELD(DB.AccessDataPathname), AccessDBFolder),
      Text("DB", "AccessDBPassword", QW_FIELD(DB.AccessDBPassword), dbDefaults.AccessDBPassword),
      Text("DB", "ServerNameMySql", QW_FIELD(DB.ServerNameMySql), dbDefaults.ServerNameMySql),
      Text("DB", "NomeDBMySql", QW_FIELD(DB.NomeDBMySql), dbDefaults.NomeDBMySql),
      Text("DB", "UserNameMySql", QW_FIELD(DB.UserNameMySql), dbDefaults.UserNameMySql),
      Text("DB", "PasswordMySql", QW_FIELD(DB.PasswordMySql), dbDefaults.PasswordMySql),
      Text("DB", "PortMySql", QW_FIELD(DB.PortMySql), dbDefaults.PortMySql),
      Text("DB", "ServerNameSqlServer", QW_FIELD(DB.ServerNameSqlServer),
           dbDefaults.ServerNameSqlServer),
      Text("DB", "NomeDBSqlServer", QW_FIELD(DB.NomeDBSqlServer), dbDefaults.NomeDBSqlServer),
      Text("DB", "UserNameSqlServer", QW_FIELD(DB.UserNameSqlServer), dbDefaults.UserNameSqlServer),
      Text("DB", "PasswordSqlServer", QW_FIELD(DB.PasswordSqlServer), dbDefaults.PasswordSqlServer),
      // No instance registry here: the default instance unless one is set.
      Text("DB", "IstanceSqlServer", QW_FIELD(DB.IstanceSqlServer), dbDefaults.IstanceSqlServer),
      Text("DB", "PortSqlServer", QW_FIELD(DB.PortSqlServer), dbDefaults.PortSqlServer),
      Bool("DB", "SqlServerWindowsAuthentication", QW_FIELD(DB.SqlServerWindowsAuthentication),
           dbDefaults.SqlServerWindowsAuthentication),
      Int("DB", "ToolTimeoutSeconds", QW_FIELD(DB.ToolTimeoutSeconds),
          dbDefaults.ToolTimeoutSeconds),
      DateTime("DB", "LastResetCountersDate", QW_FIELD(DB.LastResetCountersDate), Today),

      Text("Backup", "Folder", QW_FIELD(DB.BackupFolder), BackupRoot),
      DateTime("Backup", "LastCompleteBakup", QW_FIELD(DB.LastCompleteBakup), WeekAgo),
      DateTime("Backup", "LastPartialBakup", QW_FIELD(DB.LastPartialBakup), WeekAgo),

      Text("Misc", "UserDriveFolderPath", QW_FIELD(UserDriveFolderPath), UserDriveShare),
      Bool("Misc", "LocalUserDrive", QW_FIELD(LocalUserDrive), false),
      Bool("Misc", "WizardCompleted", QW_FIELD(WizardCompleted), false),
      Text("Misc", "PrinterMonitorHostName", QW_FIELD(PrinterMonitorHostName), "localhost"),
      Text("Misc", "Nic1", QW_FIELD(Nic1), ""),
      Text("Misc", "Nic2", QW_FIELD(Nic2), ""),
      Text("Misc", "IPRouterWANStr", QW_FIELD(IPRouterWANStr), "192.168.2.1"),
      Text("Misc", "IPRouterLANStr", QW_FIELD(IPRouterLANStr), "192.168.1.1"),
      Bool("Misc", "UseInternalNAT", QW_FIELD(UseInternalNAT), true),
      Bool("Misc", "HotspotEnabled", QW_FIELD(HotspotEnabled), false),
      Bool("Misc", "RadiusServerEnabled", QW_FIELD(RadiusServerEnabled), false),
      Text("Misc", "RadiusSharedSecret", QW_FIELD(RadiusSharedSecret), kDefaultRadiusSharedSecret,
           kRemoveBlanks),
      Int("Misc", "RadiusAuthPort", QW_FIELD(RadiusAuthPort), 1812),
      Int("Misc", "RadiusAcctPort", QW_FIELD(RadiusAcctPort), 1813),
      Bool("Misc", "RadiusRequireMessageAuthenticator", QW_FIELD(RadiusRequireMessageAuthenticator),
           false),
      Text("Misc", "RadiusDefaultLogoffAddress", QW_FIELD(RadiusDefaultLogoffAddress), "10.1.0.1"),

      Bool("UsersDeletion", "Disabled", QW_FIELD(UsersDeletionDisabled), FrenchInterface),
      Int("UsersDeletion", "LastMonth", QW_FIELD(UsersDeletionLastMonth), 12),

      Bool("Misc", "UseMultipleServers", QW_FIELD(UseMultipleServers), false),
      Text("Misc", "SiblingListSenders", QW_FIELD(SiblingListSenders), ""),
      Text("Misc", "DCHPDNSServer1", QW_FIELD(DCHPDNSServer1), ""),
      Text("Misc", "DCHPDNSServer2", QW_FIELD(DCHPDNSServer2), ""),
      Bool("Misc", "AccessPointMode", QW_FIELD(AccessPointMode), true),
      Bool("Misc", "AllowIPChange", QW_FIELD(AllowIPChange), true),
      Bool("Misc", "UsaDCHPServer", QW_FIELD(UsaDCHPServer), true),
      Int("Misc", "DHCPStartIP", QW_FIELD(DHCPStartIP), 50),
      Byte("Misc", "RedirectMode", QW_FIELD(RedirectMode), 1),
      Int("Misc", "GatewayNewFlowsPerSecond", QW_FIELD(GatewayNewFlowsPerSecond), 500),
      Int("Misc", "GatewayNatLifetimePercent", QW_FIELD(GatewayNatLifetimePercent), 100),
      Text("Misc", "AdministrationPorts", QW_FIELD(AdministrationPorts),
           kDefaultAdministrationPorts),
      Int("Misc", "DisconnectMinutes", QW_FIELD(DisconnectMinutes), 5),
      Int("Misc", "LoginFailuresPerWorkstation", QW_FIELD(LoginFailuresPerWorkstation), 10),
      Int("Misc", "LoginFailuresPerLogin", QW_FIELD(LoginFailuresPerLogin), 5),
      Int("Misc", "LoginFailuresWindowSeconds", QW_FIELD(LoginFailuresWindowSeconds), 300),
      Int("Misc", "LoginBlockSeconds", QW_FIELD(LoginBlockSeconds), 60),
      Int("Misc", "LoginMaxBlockSeconds", QW_FIELD(LoginMaxBlockSeconds), 900),
      Int("Misc", "ErrorLogMaxBytes", QW_FIELD(ErrorLogMaxBytes), 10 * 1024 * 1024),
      Int("Misc", "ErrorLogOldFiles", QW_FIELD(ErrorLogOldFiles), 5),
      Text("Misc", "PublicAddressPage", QW_FIELD(PublicAddressPage), ""),
      Text("Misc", "UsersWebServiceURL", QW_FIELD(UsersWebServiceURL), ""),
      Text("Misc", "RouterScriptURL", QW_FIELD(RouterScriptURL), ""),
      Text("Misc", "UsersWebServiceNamespace", QW_FIELD(UsersWebServiceNamespace), ""),
      Text("Misc", "UsersWebServiceCustomerCode", QW_FIELD(UsersWebServiceCustomerCode), ""),
      Text("Misc", "UsersWebServicePassword", QW_FIELD(UsersWebServicePassword), ""),
      Text("Misc", "UsersWebServiceHeading", QW_FIELD(UsersWebServiceHeading), ""),
      Int("Misc", "UsersWebServiceConnectTimeout", QW_FIELD(UsersWebServiceConnectTimeout), 5),
      Int("Misc", "UsersWebServiceTimeout", QW_FIELD(UsersWebServiceTimeout), 15),
      Text("Misc", "UsersWebServiceCAFile", QW_FIELD(UsersWebServiceCAFile), ""),
      Text("Misc", "SmtpServer", QW_FIELD(SmtpServer), ""),
      Int("Misc", "SmtpPort", QW_FIELD(SmtpPort), 25),
      Text("Misc", "SmtpAccount", QW_FIELD(SmtpAccount), ""),
      Text("Misc", "SmtpPassword", QW_FIELD(SmtpPassword), ""),
      Bool("Misc", "SmtpRequireTLS", QW_FIELD(SmtpRequireTLS), false),
      Text("Misc", "SmtpCAFile", QW_FIELD(SmtpCAFile), ""),
      Int("Misc", "SmtpConnectTimeout", QW_FIELD(SmtpConnectTimeout), 10),
      Int("Misc", "SmtpTimeout", QW_FIELD(SmtpTimeout), 60),
      Text("Misc", "DefaultDevicePassword", QW_FIELD(DefaultDevicePassword),
           kDefaultDevicePassword),

      Text("PayPal", "EmailAccount", QW_FIELD(EmailAccount), ""),
      Text("PayPal", "URLReturnOK", QW_FIELD(URLReturnOK), PaymentDonePage),
      Text("PayPal", "URLReturnKO", QW_FIELD(URLReturnKO), PaymentCancelledPage),
      Text("PayPal", "Currency", QW_FIELD(Currency), "EUR"),
      Bool("PayPal", "UsePayPal", QW_FIELD(UsePayPal), false),
      Float("PayPal", "PercentageAccredited", QW_FIELD(PercentageAccredited), 100.0),
      Text("PayPal", "PaymentPageAddress", QW_FIELD(PaymentPageAddress),
           "https://www.paypal.com/cgi-bin/webscr"),
      Text("PayPal", "PaymentValidationEndpoint", QW_FIELD(PaymentValidationEndpoint), ""),
      Text("PayPal", "PaymentValidationCAFile", QW_FIELD(PaymentValidationCAFile), ""),
      Int("PayPal", "PaymentValidationTimeout", QW_FIELD(PaymentValidationTimeout), 20),
      Amount("PayPal", "MaxCardRecharge", QW_FIELD(MaxCardRecharge), 500.0),
      Int("PayPal", "PaymentValidationsPerAddressPerMinute",
          QW_FIELD(PaymentValidationsPerAddressPerMinute), 20),
      Int("PayPal", "TicketReservationsPerAddress", QW_FIELD(TicketReservationsPerAddress), 2),
      Int("WebServer", "WebRegistrationsPerAddressPerHour",
          QW_FIELD(WebRegistrationsPerAddressPerHour), 3),

      Text("Voip", "LoginRegistrazione", QW_FIELD(LoginRegistrazione), "59086"),
      Int("Voip", "DurataMinimaTelefonate", QW_FIELD(DurataMinimaTelefonate), 5),
      Text("Voip", "PrefissoInternazionale", QW_FIELD(PrefissoInternazionale), DiallingPrefix),
      Text("Voip", "PasswordRegistrazione", QW_FIELD(PasswordRegistrazione), "59086"),
      Bool("Voip", "UsaVoip", QW_FIELD(UsaVoip), false),
      Bool("Voip", "UsaAutenticazione", QW_FIELD(UsaAutenticazione), false),
      Bool("Voip", "RichiediRegistrazionePerTelefonare",
           QW_FIELD(RichiediRegistrazionePerTelefonare), false),
      Bool("Voip", "NATTraversal", QW_FIELD(NATTraversal), true),
      Bool("Voip", "SpecificaIndirizzoPubblico", QW_FIELD(SpecificaIndirizzoPubblico), false),

      Bool("PrepaidTickets", "AllowSold", QW_FIELD(AllowSold), true),
      Bool("PrepaidTickets", "DeleteExpired", QW_FIELD(DeleteExpired), true),
      Bool("PrepaidTickets", "ClearBelowThreshold", QW_FIELD(ClearBelowThreshold), true),
      Amount("PrepaidTickets", "ThresholdCredit", QW_FIELD(ThresholdCredit), 0.1),

      // The embedded web server: where it listens and what it allows each client.
      Int("WebServer", "Port", QW_FIELD(WebServer.Port), 80),
      Text("WebServer", "BindAddress", QW_FIELD(WebServer.BindAddress), ""),
      Text("WebServer", "RootFolder", QW_FIELD(WebServer.RootFolder), ""),
      Int("WebServer", "MaxConnections", QW_FIELD(WebServer.MaxConnections), 512),
      Int("WebServer", "MaxConnectionsPerClient", QW_FIELD(WebServer.MaxConnectionsPerClient), 32),
      Int("WebServer", "MaxRequestLine", QW_FIELD(WebServer.MaxRequestLine), 8192),
      Int("WebServer", "MaxHeaderBytes", QW_FIELD(WebServer.MaxHeaderBytes), 32768),
      Int("WebServer", "MaxPortalBody", QW_FIELD(WebServer.MaxPortalBody), 65536),
      Int("WebServer", "MaxBody", QW_FIELD(WebServer.MaxBody), 1048576),
      Int("WebServer", "PortalPageTimeout", QW_FIELD(WebServer.PortalPageTimeout), 10),
      Text("WebServer", "PortalTestLoginId", QW_FIELD(WebServer.PortalTestLoginId), "QWPLMZ"),
      Text("WebServer", "PortalHomePage", QW_FIELD(WebServer.PortalHomePage), "/login.htm"),
      Text("WebServer", "PortalSampleHomePage", QW_FIELD(WebServer.PortalSampleHomePage),
           "http://www.example.com/"),
      Text("WebServer", "GatewaySchemaLocation", QW_FIELD(WebServer.GatewaySchemaLocation),
           "http://www.acmewisp.com/WISPAccessGatewayParam.xsd"),
      Int("WebServer", "MaxBodiesTotal", QW_FIELD(WebServer.MaxBodiesTotal), 33554432),
      Int("WebServer", "RequestTimeout", QW_FIELD(WebServer.RequestTimeout), 60),
      Int("WebServer", "FirstRequestTimeout", QW_FIELD(WebServer.FirstRequestTimeout), 10),
      Int("WebServer", "BodyTimeout", QW_FIELD(WebServer.BodyTimeout), 10),
      Int("WebServer", "MinBodyRate", QW_FIELD(WebServer.MinBodyRate), 8192),
      Int("WebServer", "IdleTick", QW_FIELD(WebServer.IdleTick), 60),
      Int("WebServer", "CgiTimeLimit", QW_FIELD(WebServer.CgiTimeLimit), 30),
      Int("WebServer", "CgiMaxOutput", QW_FIELD(WebServer.CgiMaxOutput), 4194304),
      Text("WebServer", "CgiUser", QW_FIELD(WebServer.CgiUser), "nobody"),

      Bool("SMSAuthentication", "UseWired", QW_FIELD(UseWired), false),
      Bool("SMSAuthentication", "UseWIFI", QW_FIELD(UseWIFI), false),
      Bool("SMSAuthentication", "OnlyItalianNumber", QW_FIELD(OnlyItalianNumber), true),
      Byte("SMSAuthentication", "WiredNavigationMode", QW_FIELD(WiredNavigationMode), 1),
      Byte("SMSAuthentication", "WIFINavigationMode", QW_FIELD(WIFINavigationMode), 1),
      Int("SMSAuthentication", "IDWeeklyRatePlan", QW_FIELD(IDWeeklyRatePlan), 0),
      Int("SMSAuthentication", "IDWIFIWeeklyRatePlan", QW_FIELD(IDWIFIWeeklyRatePlan), 0),
      Int("SMSAuthentication", "IDInitialSubscriptionWIFI", QW_FIELD(IDInitialSubscriptionWIFI), 0),
      Int("SMSAuthentication", "IDInitialSubscriptionWired", QW_FIELD(IDInitialSubscriptionWired),
          0),
      Amount("SMSAuthentication", "InitialBalanceWIFI", QW_FIELD(InitialBalanceWIFI), 0.0),
      Amount("SMSAuthentication", "InitialBalanceWired", QW_FIELD(InitialBalanceWired), 0.0),
      Int("SMSAuthentication", "AvailableSMS", QW_FIELD(AvailableSMS), -1),
      Int("SMSAuthentication", "IDWIFIGroup", QW_FIELD(IDWIFIGroup), 0),
      Int("SMSAuthentication", "IDGroup", QW_FIELD(IDGroup), 0),
      Bool("SMSAuthentication", "UseInitialSubscriptionWired",
           QW_FIELD(UseInitialSubscriptionWired), false),
      Bool("SMSAuthentication", "UseInitialSubscriptionWIFI", QW_FIELD(UseInitialSubscriptionWIFI),
           false),
      Byte("SMSAuthentication", "NameAndLastNameRequired", QW_FIELD(NameAndLastNameRequired), 2),
      Byte("SMSAuthentication", "BornDateRequired", QW_FIELD(BornDateRequired), 2),
      Byte("SMSAuthentication", "ResidenceAddressRequired", QW_FIELD(ResidenceAddressRequired), 0),
      Byte("SMSAuthentication", "TelephoneRequired", QW_FIELD(TelephoneRequired), 0),
      Byte("SMSAuthentication", "EMailRequired", QW_FIELD(EMailRequired), 0),
      Byte("SMSAuthentication", "CountryRequired", QW_FIELD(CountryRequired), 0),
      Text("SMSAuthentication", "SMSSender", QW_FIELD(SMSSender), "Attivazione"),
      Text("SMSAuthentication", "SMSText", QW_FIELD(SMSText),
           "Dati di accesso : \r\rNome Utente : %LOGIN%\r\rPassword : %PASSWORD%", kLineMarkers),
      Int("SMSAuthentication", "SmsPerRequesterPerHour", QW_FIELD(SmsPerRequesterPerHour), 3),
      Int("SMSAuthentication", "SmsPerNumberPerDay", QW_FIELD(SmsPerNumberPerDay), 3),
      Int("SMSAuthentication", "SmsPerHour", QW_FIELD(SmsPerHour), 30),

      Int("CommandServer", "MaxConnections", QW_FIELD(MaxConnections), 1000),
      Int("CommandServer", "SilentConnectionSeconds", QW_FIELD(SilentConnectionSeconds), 30),
      Int("CommandServer", "StalledReaderSeconds", QW_FIELD(StalledReaderSeconds), 60),
      Int("CommandServer", "UnsentRepliesLimitMB", QW_FIELD(UnsentRepliesLimitMB), 256),
      Int("CommandServer", "OperatorCheckFailures", QW_FIELD(OperatorCheckFailures), 5),
      Int("CommandServer", "OperatorCheckLockoutSeconds", QW_FIELD(OperatorCheckLockoutSeconds),
          60),
      Int("CommandServer", "MaxConnectionsPerAddress", QW_FIELD(MaxConnectionsPerAddress), 16),
      Int("CommandServer", "WorkstationIdleSeconds", QW_FIELD(WorkstationIdleSeconds), 150),
      Int("CommandServer", "IdleConnectionSeconds", QW_FIELD(IdleConnectionSeconds), 600),
      Int("CommandServer", "NewClientRowsPerAddress", QW_FIELD(NewClientRowsPerAddress), 4),
      Int("CommandServer", "NewClientRowsPerMinute", QW_FIELD(NewClientRowsPerMinute), 60),
      Int("CommandServer", "OperatorLoginFailures", QW_FIELD(OperatorLoginFailures), 10),
      Int("CommandServer", "OperatorLoginDelaySeconds", QW_FIELD(OperatorLoginDelaySeconds), 10),
      Int("CommandServer", "OperatorLoginMaxDelaySeconds", QW_FIELD(OperatorLoginMaxDelaySeconds),
          600),
      Int("CommandServer", "PendingMessagesLimitMB", QW_FIELD(PendingMessagesLimitMB), 64),
      Int("CommandServer", "OrdersPerWorkstationPerHour", QW_FIELD(OrdersPerWorkstationPerHour),
          20),
      Int("CommandServer", "OrdersPerAddressPerHour", QW_FIELD(OrdersPerAddressPerHour), 20),
      Text("CommandServer", "PrintBillingAddresses", QW_FIELD(PrintBillingAddresses), ""),
      Bool("CommandServer", "OperatorListToWorkstations", QW_FIELD(OperatorListToWorkstations),
           true),
  };
}

#undef QW_FIELD

// The stored text of a key, when the key is there.
std::optional<std::string> Stored(const TIniFile& ini, const Key& key) {
  if (!ini.ValueExists(key.section, key.name)) return std::nullopt;
  return ini.ReadString(key.section, key.name, "");
}

void LoadKey(const Key& key, const TIniFile& ini, TServerConfig& config, const Env& env) {
  const Value def = key.defaultValue(env);
  const char* s = key.section;
  const char* n = key.name;
  switch (key.kind) {
    case Kind::Text: {
      std::string value = ini.ReadString(s, n, std::get<std::string>(def));
      if (key.flags & kRemoveBlanks) value = RemoveSpaces(value);
      if (key.flags & kLineMarkers) value = DecodeCRLF(value);
      std::get<FieldRef<std::string>>(key.field)(config) = std::move(value);
      break;
    }
    case Kind::Boolean:
      std::get<FieldRef<bool>>(key.field)(config) = ini.ReadBool(s, n, std::get<bool>(def));
      break;
    case Kind::Integer:
      std::get<FieldRef<int32_t>>(key.field)(config) =
          ini.ReadInteger(s, n, std::get<int32_t>(def));
      break;
    case Kind::Integer64:
      std::get<FieldRef<int64_t>>(key.field)(config) = ini.ReadInt64(s, n, std::get<int64_t>(def));
      break;
    case Kind::Byte:
      // An 8-bit member keeps the low 8 bits of what the file holds.
      std::get<FieldRef<uint8_t>>(key.field)(config) =
          static_cast<uint8_t>(ini.ReadInteger(s, n, std::get<uint8_t>(def)));
      break;
    case Kind::Float:
      std::get<FieldRef<double>>(key.field)(config) = ini.ReadFloat(s, n, std::get<double>(def));
      break;
    case Kind::Amount:
      std::get<FieldRef<Money>>(key.field)(config) =
          Money::FromDouble(ini.ReadFloat(s, n, std::get<Money>(def).ToDouble()));
      break;
    case Kind::DateTime:
      std::get<FieldRef<double>>(key.field)(config) = ini.ReadDateTime(s, n, std::get<double>(def));
      break;
    case Kind::Time:
      std::get<FieldRef<double>>(key.field)(config) = ini.ReadTime(s, n, std::get<double>(def));
      break;
  }
}

// True when the stored text already reads as value, so that the line can stay as the
// operator wrote it.
template <class T, class Parse>
bool ReadsAs(const std::optional<std::string>& stored, const T& value, Parse parse) {
  return stored && parse(*stored) == std::optional<T>(value);
}

std::optional<int64_t> ParseInt(const std::string& text, int bits) {
  int64_t v;
  if (!TIniFile::TryParseInteger(text, v)) return std::nullopt;
  if (bits == 32 && (v < INT32_MIN || v > INT32_MAX)) return std::nullopt;
  return v;
}

void SaveKey(const Key& key, TIniFile& ini, TServerConfig& config) {
  if (key.flags & kNotSaved) return;
  const char* s = key.section;
  const char* n = key.name;
  const auto stored = Stored(ini, key);
  switch (key.kind) {
    case Kind::Text: {
      std::string value = std::get<FieldRef<std::string>>(key.field)(config);
      if (key.flags & kRemoveBlanks) value = RemoveSpaces(value);
      if (key.flags & kLineMarkers) value = EncodeCRLF(value);
      ini.WriteString(s, n, value);
      break;
    }
    case Kind::Boolean: {
      bool v = std::get<FieldRef<bool>>(key.field)(config);
      if (!ReadsAs(stored, v, [](const std::string& t) -> std::optional<bool> {
            auto i = ParseInt(t, 32);
            return i ? std::optional<bool>(*i != 0) : std::nullopt;
          }))
        ini.WriteBool(s, n, v);
      break;
    }
    case Kind::Integer: {
      int32_t v = std::get<FieldRef<int32_t>>(key.field)(config);
      if (!ReadsAs(stored, int64_t{v}, [](const std::string& t) { return ParseInt(t, 32); }))
        ini.WriteInteger(s, n, v);
      break;
    }
    case Kind::Integer64: {
      int64_t v = std::get<FieldRef<int64_t>>(key.field)(config);
      if (!ReadsAs(stored, v, [](const std::string& t) { return ParseInt(t, 64); }))
        ini.WriteInteger(s, n, v);
      break;
    }
    case Kind::Byte: {
      uint8_t v = std::get<FieldRef<uint8_t>>(key.field)(config);
      if (!ReadsAs(stored, v, [](const std::string& t) -> std::optional<uint8_t> {
            auto i = ParseInt(t, 32);
            return i ? std::optional<uint8_t>(static_cast<uint8_t>(*i)) : std::nullopt;
          }))
        ini.WriteInteger(s, n, v);
      break;
    }
    case Kind::Float:
    case Kind::Amount: {
      double v = key.kind == Kind::Float ? std::get<FieldRef<double>>(key.field)(config)
                                         : std::get<FieldRef<Money>>(key.field)(config).ToDouble();
      auto parse = [&](const std::string& t) -> std::optional<double> {
        double d;
        if (!TryStrToFloat(t, d)) return std::nullopt;
        return key.kind == Kind::Amount ? Money::FromDouble(d).ToDouble() : d;
      };
      if (!ReadsAs(stored, v, parse)) ini.WriteFloat(s, n, v);
      break;
    }
    case Kind::DateTime:
    case Kind::Time: {
      bool time = key.kind == Kind::Time;
      double v = std::get<FieldRef<double>>(key.field)(config);
      auto parse = [&](const std::string& t) -> std::optional<double> {
        TDateTime d;
        if (!(time ? TryStrToTime(t, d) : TryStrToDateTime(t, d))) return std::nullopt;
        return d;
      };
      if (ReadsAs(stored, v, parse)) break;
      if (time)
        ini.WriteTime(s, n, v);
      else
        ini.WriteDateTime(s, n, v);
      break;
    }
  }
}

}  // namespace

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = BuildKeys();
  return keys;
}

}  // namespace config

TServerConfig::Environment TServerConfig::Environment::System() {
  Environment env;
  env.dataFolder = GetDataFolder();
  env.themesFolder = GetThemesFolder();
  env.computerName = GetLocalComputerName;
  env.currentLanguage = [] { return static_cast<int>(CurrentLanguage.load()); };
  env.translateIn = [](int id, int language) { return TranslateIn(id, language); };
  return env;
}

TServerConfig::NetworkLookups TServerConfig::NetworkLookups::System() {
  NetworkLookups lookups;
  lookups.publicAddress = GetPublicIPAddress;
  lookups.dnsServers = [] { return GetDnsServers(); };
  return lookups;
}

TServerConfig::TServerConfig(Environment environment)
    : CaptivePortal(environment.dataFolder, environment.themesFolder, environment.translateIn),
      environment_(std::move(environment)) {
  Load();
}

std::string TServerConfig::IniFileName() const {
  return environment_.dataFolder + "/" + kServerConfigFileName;
}

void TServerConfig::Load() {
  TIniFile ini(IniFileName());
  for (const config::Key& key : config::Keys()) config::LoadKey(key, ini, *this, environment_);
  SetErrorLogLimits({ErrorLogMaxBytes, ErrorLogOldFiles});
  CaptivePortal.Load();
  NetworkList.clear();
  int32_t count = std::min(ini.ReadInteger(kNetworkList, "NumPc", 0), kMaxNetworkMachines);
  for (int32_t i = 1; i <= count; ++i)
    NetworkList.push_back(ini.ReadString(kNetworkList, "Pc" + std::to_string(i), ""));
}

void TServerConfig::Save() {
  TIniFile ini(IniFileName());
  for (const config::Key& key : config::Keys()) config::SaveKey(key, ini, *this);

  int language = environment_.currentLanguage ? environment_.currentLanguage() : 0;
  if (language >= 0 && language <= kHighestLanguage &&
      !SameText(ini.ReadString(kMisc, "Language", ""), kLanguages[language].code))
    ini.WriteString(kMisc, "Language", kLanguages[language].code);
  // The lookup's fallback stands for "not found this time" and must not become the
  // setting; an empty address is no setting either.
  std::string address = Trim(PublicServerAddress);
  if (!address.empty() && !SameText(address, kNoPublicAddress))
    ini.WriteString(kMisc, "PublicServerAddress", PublicServerAddress);

  ini.WriteInteger(kNetworkList, "NumPc", static_cast<int64_t>(NetworkList.size()));
  for (size_t i = 0; i < NetworkList.size(); ++i)
    ini.WriteString(kNetworkList, "Pc" + std::to_string(i + 1), NetworkList[i]);
  ini.UpdateFile();
}

void TServerConfig::LoadNetworkSettings(const NetworkLookups& lookups) {
  TIniFile ini(IniFileName());
  std::string address = Trim(ini.ReadString(kMisc, "PublicServerAddress", ""));
  if (address.empty() && lookups.publicAddress) address = lookups.publicAddress();
  PublicServerAddress = address;

  if (DCHPDNSServer1.empty() && DCHPDNSServer2.empty() && lookups.dnsServers) {
    std::vector<std::string> servers = lookups.dnsServers();
    if (!servers.empty()) DCHPDNSServer1 = servers[0];
    if (servers.size() >= 2) DCHPDNSServer2 = servers[1];
  }
}

std::string TServerConfig::GetDBName() const {
  return DB.GetDBName();
}

std::string TServerConfig::GetUserDriveFolderPath() const {
  std::string computer =
      environment_.computerName ? environment_.computerName() : GetLocalComputerName();
  return ReplaceAllStr("\\\\localhost\\", "\\\\" + computer + "\\", LowerCase(UserDriveFolderPath));
}

}  // namespace qw
