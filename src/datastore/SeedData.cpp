#include "datastore/SeedData.h"

#include <utility>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/Operatore.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/Compaction.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "platform/Random.h"

namespace qw {

constinit THookSlot<TTaskPlanner> TaskPlanner;

namespace {

// One INSERT in the Access spelling: every value through a literal helper of the kind.
class TRow {
 public:
  TRow(int kind, std::string table) : d_(kind), table_(std::move(table)) {}

  TRow& Text(std::string_view column, std::string_view value) {
    return Raw(column, d_.QuotedStr(value));
  }
  TRow& Int(std::string_view column, int64_t value) { return Raw(column, std::to_string(value)); }
  TRow& Amount(std::string_view column, double value) {
    return Raw(column, d_.FloatToSQL(Money::FromDouble(value)));
  }
  TRow& Flag(std::string_view column, bool value) { return Raw(column, d_.BoolToSQL(value)); }
  TRow& Time(std::string_view column, int hour, int minute) {
    return Raw(column, d_.DateTimeToSeedSQL(EncodeTime(hour, minute, 0, 0)));
  }
  TRow& Null(std::string_view column) { return Raw(column, "NULL"); }
  // A column whose name is a reserved word (Limit, Language): brackets, which the embedded
  // database reads too, or MySQL's backquotes. Double quotes would be taken for a text.
  TRow& Reserved(std::string_view column, int64_t value) {
    std::string name =
        d_.Kind() == kDbMySql ? "`" + std::string(column) + "`" : "[" + std::string(column) + "]";
    return Raw(name, std::to_string(value));
  }

  std::string Sql() const {
    return "INSERT INTO " + table_ + " (" + names_ + ") VALUES (" + values_ + ")";
  }

 private:
  TRow& Raw(std::string_view column, const std::string& literal) {
    if (!names_.empty()) {
      names_ += ", ";
      values_ += ", ";
    }
    names_ += column;
    values_ += literal;
    return *this;
  }

  TSqlDialect d_;
  std::string table_;
  std::string names_, values_;
};

class TSeedWriter {
 public:
  TSeedWriter(TSeedSink& sink, const TSeedValues& values) : sink_(sink), v_(values) {}

  void Run() {
    CustomerGroup();
    ProductsAndRates();
    DocumentTypes();
    VoIP();
    OperatorsAndRights();
    Checkout();
    Subscriptions();
    Workstations();
    HotspotLocation();
    // Last, so that every plan, group and document type it names exists.
    DemoCustomer();
  }

 private:
  TRow Row(const char* table) const { return TRow(sink_.Kind(), table); }
  int64_t Insert(const TRow& row) { return sink_.Insert(row.Sql()); }
  std::string T(int32_t id) const { return v_.translate ? v_.translate(id) : std::string(); }

  void CustomerGroup() {
    group_ = Insert(Row("Groups")
                        .Text("Name", T(362))
                        .Flag("ShowIEAddressBar", true)
                        .Flag("EnableRightbutton", true)
                        .Flag("DisableExternalLink", false)
                        .Flag("ShowIEMenu", false)
                        .Int("EnabledDrive", 0)
                        .Flag("ShowPrintButton", true)
                        .Flag("CreateUserDrive", true)
                        .Flag("ClearUserDrive", false)
                        .Flag("EnabledFloppy", true)
                        .Flag("EnableCD", true)
                        .Flag("EnableHD", false)
                        .Flag("EnableRemovableDisk", true)
                        .Flag("EnableDriveByType", true)
                        .Flag("CloseNonAuthorizedApplication", true)
                        .Flag("UsePortFilter", false)
                        .Flag("LimitUploadBand", false)
                        .Flag("LimitDownloadBand", false)
                        .Int("UrlFilterType", 0)
                        .Int("IPFilterType", 0)
                        .Int("FilterMinKeywords", 1)
                        .Flag("UseKeywordsFilter", false)
                        .Int("UploadBand", 16)
                        .Int("DownloadBand", 256)
                        .Flag("ShowCommandBar", false)
                        .Flag("MessagesMenu", true)
                        .Flag("OrdersMenu", true)
                        .Flag("FileManagerMenu", true)
                        .Flag("PayPalMenu", true)
                        .Flag("PrepaidRechargesMenu", true)
                        .Flag("SendSMSMenu", !v_.international)
                        .Flag("UseLoginPasswordAuth", true)
                        .Flag("UseSmartCardAuth", true)
                        .Int("AutoReconectionLimit", 5)
                        .Text("HomePage", "http://www.torvanelle.com/"));

    int64_t internet = Insert(Row("WorkstationsMenu")
                                  .Text("Description", T(342))
                                  .Int("IDParentMenuItem", 0)
                                  .Int("PositionCode", 1));
    Insert(Row("WorkstationsMenu")
               .Text("Description", T(343))
               .Int("IDParentMenuItem", internet)
               .Int("PositionCode", 2));

    struct App {
      const char* description;
      const char* exeName;
      bool windowsClient;
    };
    for (const App& a : {App{"Internet Explorer", "IExplore.exe", true},
                         App{"Firefox", "/usr/bin/firefox", false}}) {
      int64_t app = Insert(Row("Applications")
                               .Text("Description", a.description)
                               .Text("ExeName", a.exeName)
                               .Flag("WindowsClient", a.windowsClient)
                               .Int("IDMenu", internet));
      Insert(Row("ApplicationsGroup")
                 .Int("IDGroup", group_)
                 .Int("IDApplication", app)
                 .Flag("AutoRun", true)
                 .Flag("ShowInMenu", true));
    }

    struct Port {
      int number;
      const char* description;
      bool tcp, udp;
    };
    static constexpr Port kPorts[] = {
        {7, "Echo", true, true},
        {20, "FTP data", true, false},
        {21, "FTP", true, false},
        {22, "SSH", true, false},
        {23, "Telnet", true, false},
        {25, "SMTP", true, false},
        {53, "DNS", true, true},
        {67, "DHCP server", false, true},
        {68, "DHCP client", false, true},
        {69, "TFTP", false, true},
        {70, "Gopher", true, false},
        {79, "Finger", true, false},
        {80, "HTTP", true, false},
        {88, "Kerberos", true, false},
        {110, "POP3", true, false},
        {119, "NNTP", true, false},
        {139, "NetBIOS session", true, false},
        {143, "IMAP4", true, false},
        {443, "HTTPS", true, false},
        {563, "NNTP over SSL", true, false},
        {591, "HTTP alternate", true, false},
        {666, "Doom", true, false},
        {993, "IMAP4 over SSL", true, false},
        {995, "POP3 over SSL", true, false},
    };
    for (const Port& p : kPorts)
      Insert(Row("EnabledPorts")
                 .Int("IDGroup", group_)
                 .Int("PortNumber", p.number)
                 .Text("Description", p.description)
                 .Flag("TCP", p.tcp)
                 .Flag("UDP", p.udp));

    static constexpr std::pair<const char*, const char*> kBookmarks[] = {
        {"MySpace", "http://www.myspace.com/"}, {"YouTube", "http://www.youtube.com/"},
        {"ebay", "http://www.ebay.com/"},       {"Google", "http://www.google.com/"},
        {"MSN", "http://www.msn.com/"},         {"Wikipedia", "http://www.wikipedia.org/"},
    };
    for (const auto& [site, url] : kBookmarks)
      Insert(
          Row("Bookmarks").Int("IDGroup", group_).Text("SiteDescription", site).Text("URL", url));
  }

  void ProductsAndRates() {
    int64_t categories[3];
    for (int i = 0; i < 3; ++i)
      categories[i] = Insert(Row("ProductCategories").Text("Description", T(363 + i)));
    struct Product {
      std::string description;
      double price;
      int category;  // 1..3
    };
    const Product products[] = {
        {T(368), 1, 1}, {T(369), 2, 1},   {"Coca Cola", 2, 2},
        {T(370), 2, 2}, {T(371), 0.8, 2}, {"Floppy disk", 0.6, 3},
        {"CD-R", 1, 3}, {"DVD-R", 1, 3},  {T(372), 1.5, 3},
    };
    for (const Product& p : products)
      Insert(Row("Products")
                 .Text("Description", p.description)
                 .Amount("Price", p.price)
                 .Int("IDProductCategory", categories[p.category - 1]));

    int64_t standard = Insert(Row("Rates")
                                  .Text("Name", T(366))
                                  .Amount("ConnectionCharge", 1)
                                  .Amount("HourlyCost", 3)
                                  .Flag("TypeBySteps", false)
                                  .Amount("HourlyCostBeyondBands", 3)
                                  .Amount("PrintPageCost", 1)
                                  .Flag("RateUniquePrinting", true)
                                  .Amount("BWCostPrintPage", 1)
                                  .Amount("SMSCost", 0.25));
    int64_t stepped = Insert(Row("Rates")
                                 .Text("Name", T(367))
                                 .Amount("ConnectionCharge", 0)
                                 .Amount("HourlyCost", 0)
                                 .Flag("TypeBySteps", true)
                                 .Amount("HourlyCostBeyondBands", 3)
                                 .Amount("PrintPageCost", 1)
                                 .Flag("RateUniquePrinting", true)
                                 .Amount("BWCostPrintPage", 1)
                                 .Amount("SMSCost", 0.25));
    static constexpr std::pair<int, double> kSteps[] = {{30, 3}, {60, 2}, {90, 1}, {120, 1.5}};
    for (const auto& [minutes, cost] : kSteps)
      Insert(Row("RangeSteps")
                 .Int("IDRate", stepped)
                 .Int("UpToMinutes", minutes)
                 .Amount("Cost", cost));
    weeklyPlan_ = Insert(Row("WeeklyRatePlans")
                             .Text("Name", T(46))
                             .Flag("Constant", true)
                             .Int("IDConstantRate", standard));
  }

  void DocumentTypes() {
    for (int32_t id : {373, 374, 375, 376, 365})
      documentType_ = Insert(Row("DocumentTypes").Text("Description", T(id)));
    // The demo customer's document is of the fifth kind ("other").
  }

  void VoIP() {
    int64_t rate = Insert(Row("VoIPRates").Text("Name", T(366)));
    voipPlan_ = Insert(Row("VoIPWeeklyRatePlans")
                           .Text("Name", T(46))
                           .Int("IDVoIPConstantRate", rate)
                           .Flag("Constant", true));
    std::vector<std::pair<const char*, const char*>> zones{{"00", "Default"}};
    if (v_.international)
      zones.insert(zones.end(), {{"001", "USA"},
                                 {"0033", "France"},
                                 {"0034", "Spain"},
                                 {"00351", "Portugal"},
                                 {"0055", "Brazil"}});
    else
      zones.insert(zones.end(), {{"0039", "Italia Fissi"}, {"00393", "Italia cellulari"}});
    for (const auto& [code, name] : zones)
      Insert(Row("VoIPZoneRates")
                 .Int("IDVoIPRate", rate)
                 .Text("ZoneCode", code)
                 .Text("ZoneName", name)
                 .Int("RateType", 0)
                 .Amount("ResponseCharge", 0)
                 .Int("RoutingMode", 1)
                 .Amount("MinutCost", 0.1)
                 .Amount("StepCost", 0.1)
                 .Int("StepDuration", 30));
  }

  void OperatorsAndRights() {
    int64_t administrators = Insert(Row("OperatorsGroups").Text("Description", T(344)));
    int64_t operators = Insert(Row("OperatorsGroups").Text("Description", T(377)));
    auto right = [&](int64_t group, int32_t code) {
      Insert(Row("OperationsOperatorsGroups")
                 .Int("IDOperatorsGroup", group)
                 .Int("OperationCode", code));
    };
    for (int32_t code = 1; code <= kLastOperationCode; ++code) right(administrators, code);
    for (int32_t code : DefaultRightsOfGroup2()) right(operators, code);
    Insert(Row("Operators")
               .Text("Login", T(345))
               .Int("IDOperatorsGroup", administrators)
               .Text("[Password]", ScrambleString(T(131), v_.operatorPasswordKey)));
  }

  void Checkout() {
    for (int32_t key = 1; key <= 12; ++key)
      Insert(Row("CheckoutOperationTypes")
                 .Int("IDCheckoutOperationType", key)
                 .Text("Description", T(346 + key)));
  }

  void Subscriptions() {
    const std::string day = T(94), week = T(361), month = T(359), hour = T(157);
    struct Package {
      std::string description;
      int amount;  // MB or minutes
      double cost;
      int limit, duration;
    };
    const Package traffic[] = {{"100 MB/" + day, 100, 2, 1, 0},
                               {"100 MB/" + day, 100, 3, 1, 30},
                               {"1 GB/" + week, 1024, 4, 2, 30},
                               {"5 GB/" + month, 5120, 7, 3, 30}};
    for (const Package& p : traffic)
      Insert(Row("TrafficRates")
                 .Int("IDWeeklyRatePlan", weeklyPlan_)
                 .Text("Description", p.description)
                 .Int("Mb", p.amount)
                 .Amount("Cost", p.cost)
                 .Reserved("Limit", p.limit)
                 .Int("Duration", p.duration));
    const Package time[] = {{"1 " + hour + "/" + day, 60, 2, 1, 0},
                            {"1 " + hour + "/" + day, 60, 5, 1, 30},
                            {"5 " + T(233) + "/" + week, 300, 8, 2, 30},
                            {"20 " + T(233) + "/" + month, 1200, 10, 3, 30}};
    for (const Package& p : time)
      Insert(Row("TimeRates")
                 .Int("IDWeeklyRatePlan", weeklyPlan_)
                 .Text("Description", p.description)
                 .Int("Minutes", p.amount)
                 .Amount("Cost", p.cost)
                 .Reserved("Limit", p.limit)
                 .Int("Duration", p.duration));
    const Package flat[] = {
        {"1 " + week, 7, 5, 0, 0}, {"1 " + month, 30, 15, 0, 0}, {"2 " + T(360), 60, 25, 0, 0}};
    for (const Package& p : flat)
      Insert(Row("FlatRates")
                 .Int("IDWeeklyRatePlan", weeklyPlan_)
                 .Text("Description", p.description)
                 .Int("Days", p.amount)
                 .Amount("Cost", p.cost));
  }

  void Workstations() {
    struct Type {
      std::string name;
      int deviceType;
      const char* icon;
    };
    const Type types[] = {{"PC", 1, "PCClient.bmp"},
                          {"Tel", 2, "Phone.bmp"},
                          {"Playstation", 3, "Playstation.bmp"},
                          {"X-Box", 4, "XBox.bmp"},
                          {"Console", 5, "Console.bmp"},
                          {T(378), 6, "Billiard.bmp"},
                          {T(379), 7, "Table.bmp"},
                          {T(1291), 8, "PCKiosk.bmp"}};
    for (const Type& t : types)
      Insert(Row("WorkstationTypes")
                 .Text("Name", t.name)
                 .Int("DeviceType", t.deviceType)
                 .Text("IconFile", t.icon));
  }

  void HotspotLocation() {
    Insert(Row("Locations")
               .Text("Description", "Hotspot")
               .Flag("Enabled", true)
               .Int("DeviceType", 0)
               .Text("NASIdentifier", v_.nasIdentifier)
               .Flag("LocalLan", true)
               .Flag("StaticIP", true)
               .Text("Hostname", v_.locationHostname)
               .Text("Username", "root")
               .Text("[Password]", v_.devicePassword)
               .Text("HostsAllowed", v_.hostsAllowed)
               .Text("EthInterface", "eth1")
               .Flag("SeparateLanWiFi", true)
               .Flag("DefaultHotspotInterface", true)
               .Int("IP3", 50));
  }

  void DemoCustomer() {
    TRow row = Row("Users");
    row.Text("Name", "Demo").Text("LastName", "Customer");
    if (v_.international)
      row.Text("Address", "").Text("DocumentIssuedBy", "").Text("City", "Rome");
    else
      row.Text("Address", "Via del Corso 1")
          .Text("DocumentIssuedBy", "Comune di Roma")
          .Text("City", "Roma");
    row.Text("Province", "RM")
        .Int("IDDocumentType", documentType_)
        .Text("DocumentNumber", "236434")
        .Text("Login", kDemoLogin)
        .Text("[Password]", kDemoPassword)
        .Text("PasswordMD5", ComputePasswordMD5(kDemoPassword))
        .Amount("Balance", 25)
        .Int("NavigationMode", 1)
        .Int("IDWeeklyRatePlan", weeklyPlan_)
        .Int("IDGroup", group_)
        .Reserved("Language", v_.language)
        .Int("IDWIFIWeeklyRatePlan", weeklyPlan_)
        .Flag("WIFIAccess", true)
        .Int("IDVoipWeeklyRatePlan", voipPlan_)
        .Int("UserType", 0)
        .Flag("Disabled", false)
        .Flag("Transfer", false);
    Insert(row);
  }

  TSeedSink& sink_;
  const TSeedValues& v_;
  int64_t group_ = 0, weeklyPlan_ = 0, voipPlan_ = 0, documentType_ = 0;
};

// Statements through the module: a failing one is logged there and skipped.
class TDatabaseSink : public TSeedSink {
 public:
  explicit TDatabaseSink(TdmDBCommon& db) : db_(db) {}
  int Kind() const override { return db_.Dialect().Kind(); }
  int64_t Insert(const std::string& accessSpelling) override {
    if (!db_.AdoExecute(accessSpelling)) return 0;
    return db_.Connection().LastInsertId();
  }

 private:
  TdmDBCommon& db_;
};

void RecalcAllTasks() {
  const std::shared_ptr<TTaskPlanner> planner = TaskPlanner.Get();
  if (!planner) return;
  try {
    planner->RecalcAllTasks();
  } catch (const std::exception& e) {
    LogQuietly("RecalcAllTasks error : " + ExceptionClassName(e) + ":" + e.what());
  }
}

void LogSeedFailure(const char* label, const std::exception& e) {
  LogQuietly(std::string(label) + " error : " + ExceptionClassName(e) + ":" + e.what());
}

// The address of this computer's name with 100 as its last number. A name that resolves
// to loopback (as Debian's /etc/hosts has it) says nothing about the LAN: the first
// adapter's address is taken then. Empty when there is no address at all.
std::string HotspotRouterAddress() {
  auto octets = ParseIPv4(ResolveHostIP(GetLocalComputerName()));
  if (!octets || (*octets)[0] == 127) octets = ParseIPv4(FirstAdapterIPv4());
  if (!octets) return {};
  return std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
         std::to_string((*octets)[2]) + ".100";
}

}  // namespace

TSeedValues TSeedValues::Current() {
  TSeedValues v;
  v.international = InternationalEdition();
  v.language = CurrentLanguage.load();
  v.translate = [](int32_t id) { return Translate(id); };
  v.operatorPasswordKey = OperatorPasswordKey();
  v.locationHostname = HotspotRouterAddress();
  v.nasIdentifier = "NASID" + std::to_string(RandomBelow(1000));
  TServerConfig* config = ServerConfig.TryGet();
  v.devicePassword = config ? config->DefaultDevicePassword : kDefaultDevicePassword;
  v.hostsAllowed = kDefaultHostsAllowed;
  return v;
}

void WriteSeedRows(TSeedSink& sink, const TSeedValues& values) {
  TSeedWriter(sink, values).Run();
}

void WriteDefaultTasks(TSeedSink& sink) {
  auto task = [&](int type, int schedule) {
    TRow row(sink.Kind(), "ScheduledTasks");
    row.Int("TaskType", type)
        .Int("ScheduleType", schedule)
        .Flag("Enabled", true)
        .Int("ScheduleEachDay", 1);
    return row;
  };
  TRow complete = task(0, 1);
  complete.Text("ScheduleEachDayOfWeek", "2,4,6")
      .Time("StartTime", 12, 0)
      .Flag("RepeatTask", false)
      .Flag("RepeatEachUseMinOrHour", true)
      .Int("RepeatEachMinOrHour", 30)
      .Null("RepeatUntil")
      .Text("DataExtraFields", "IncludeImageFiles=True\r\nDeleteOldFile=False\r\nFileAgeDays=365");
  sink.Insert(complete.Sql());
  TRow partial = task(1, 0);
  partial.Time("StartTime", 0, 0)
      .Flag("RepeatTask", true)
      .Flag("RepeatEachUseMinOrHour", false)
      .Int("RepeatEachMinOrHour", 3)
      .Time("RepeatUntil", 23, 0)
      .Text("DataExtraFields", "DeleteOldFile=True\r\nFileAgeDays=5");
  sink.Insert(partial.Sql());
  TRow compression = task(3, 2);
  compression.Text("ScheduleEachDayOfMonth", "1")
      .Time("StartTime", 12, 0)
      .Flag("RepeatTask", false)
      .Flag("RepeatEachUseMinOrHour", true)
      .Int("RepeatEachMinOrHour", 30)
      .Null("RepeatUntil")
      .Text("DataExtraFields", "");
  sink.Insert(compression.Sql());
}

void PopolaTabelleDB(TdmDBCommon& db, const TSeedValues* givenValues) {
  ServerLockGuard lock(ServerLock());
  try {
    db.UseDatabase();
    TSqlDialect d = db.Dialect();
    auto operators =
        db.NewQuery("Select " + d.TopPrefix(1) + "IDOperator From Operators" + d.LimitSuffix(1));
    operators->Open();
    if (!operators->Eof()) return;
    operators.reset();
    CompactDatabase(db, true);
    TSeedValues values = givenValues ? *givenValues : TSeedValues::Current();
    // One transaction: a seed cut short leaves no half-filled database behind, and the
    // next start (Operators still empty) seeds it whole.
    TDbTransaction tx(db.Connection());
    TDatabaseSink sink(db);
    WriteSeedRows(sink, values);
    WriteDefaultTasks(sink);
    tx.Commit();
  } catch (const std::exception& e) {
    LogSeedFailure("PopolaTabelleDB", e);
    return;
  }
  RecalcAllTasks();
}

void PopolaCommonNuoveTabellaV4(TdmDBCommon& db) {
  ServerLockGuard lock(ServerLock());
  try {
    TDbTransaction tx(db.Connection());
    TDatabaseSink sink(db);
    WriteDefaultTasks(sink);
    tx.Commit();
  } catch (const std::exception& e) {
    LogSeedFailure("PopolaCommonNuoveTabellaV4", e);
    return;
  }
  RecalcAllTasks();
}

}  // namespace qw
