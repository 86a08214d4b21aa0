// The portal's shop (credit and packages) and ticket pages, and the payment forms they hand
// to the customer's browser. Prices always come from the database.
#include <algorithm>
#include <map>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EngineTexts.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "portal/PortalAdmission.h"
#include "portal/ShopOrders.h"
#include "portal/WebEngine.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"

namespace qw {

namespace {

constexpr int32_t kStyleShop = 5;
constexpr int32_t kStyleTickets = 7;
constexpr size_t kRechargeCodeLength = 8;
constexpr size_t kInvoiceLetters = 23;
constexpr const char* kTooManyReservations =
    "You have reserved tickets already: pay for them, or try again in 30 minutes !";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A whole number of the parameters; nullopt when absent or not one.
std::optional<int32_t> IntegerParam(std::string_view name, std::string_view params) {
  return ascii::ParseInt32(Trim(PortalParam(name, params)));
}

std::string Html(std::string_view text) {
  return TPageTemplate::Escape(text, TValueContext::Html);
}

std::string Option(const std::string& value, const std::string& text, bool selected) {
  return std::string("<option ") + (selected ? "selected " : "") + "value=\"" + Html(value) +
         "\">" + Html(text) + "</option>\r";
}

// The message after a payment or a recharge, with the way back, whose link text takes the
// customer's name.
std::string OkMessage(const std::string& text, const std::string& login,
                      const std::string& wayBack) {
  return Html(text) + ".<BR><BR>" +
         ReplaceAllStr("%SPECUSER%", "?Username=" + Html(URLEncode(login, false)), wayBack);
}

// Where the provider sends the browser back: the page's own folder from the Referer.
std::string ReturnAddress(const std::string& referer, const std::string& pageName) {
  const size_t at = ascii::LowerCase(referer).find(pageName);
  std::string base = at == std::string::npos || at < 1 ? std::string() : referer.substr(0, at - 1);
  // The address goes back to the browser: no control characters.
  base.erase(std::remove_if(base.begin(), base.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 32; }),
             base.end());
  return base + "/" + pageName + "?PaymentComplete=true";
}

bool ModeOffered(int32_t mode) {
  return mode >= 1 && mode <= 4 &&
         ServerConfig->CaptivePortal.PermittedNavigationMode[static_cast<size_t>(mode - 1)];
}

}  // namespace

// The customer a shop request is for: the open session's, or the account the request
// names; the mode selected is his own unless the request names one the shop offers and he
// may change to.
TWebEngine::TShopCustomer TWebEngine::ShopCustomer(const std::string& params,
                                                   const TPortalAcceptance& a) {
  TShopCustomer c;
  c.SessionIndex = a.SessionIndex;
  TConnectionManager* m = ConnectionManager.TryGet();
  const std::optional<int32_t> asked = IntegerParam("NavigationMode", params);
  if (a.SessionIndex >= 0 && m && a.SessionIndex < m->Count()) {
    const TConnectedUser& s = m->Session(a.SessionIndex);
    c.Found = true;
    c.Login = s.Login;
    c.IdUser = s.IDUser;
    c.Mode = s.NavigationMode;
    c.Plan = s.IDWeeklyRatePlan;
    c.Mac = s.MACAddress;
  } else if (a.Preview) {
    c.Found = true;
    c.Login = PortalParam("UserName", params);
    c.Mode = kModePrepaid;
    c.Plan = 1;
  } else {
    c.SessionIndex = -1;
    const std::string login = Trim(PortalParam("UserName", params));
    std::optional<TAccount> account;
    if (dmDBCommon.Exists()) account = FindAccount(*dmDBCommon, login);
    if (account) {
      c.Found = true;
      c.Login = account->Login;
      c.IdUser = account->IDUser;
      c.Mode = account->Mode;
      c.Plan = account->Plan;
      c.Mac = account->Mac;
    }
  }
  c.OwnMode = c.Mode;
  const bool mayChange =
      c.SessionIndex < 0 && ServerConfig->CaptivePortal.AllowNavigationModeChange;
  if (asked && ModeOffered(*asked) && (*asked == c.Mode || mayChange)) c.Mode = *asked;
  return c;
}

// ---- Shop ----

std::string TWebEngine::ShopPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return AccessDeniedPage(r.ClientAddress, "");
  std::string params = r.Query() + "&" + r.PostBody + "&";
  if (a.Preview) params += "Amount=20.00&";
  TPageTemplate page(templates_, "Shop.htm");
  page.Set("TITLE", Tr(1227));
  page.Set("TITLEBOX", Tr(1230));
  page.Set("RECHARGE", Tr(324));
  page.Set("RECHARGECODE", Tr(1067));
  page.Set("AMOUNT", Tr(180));
  page.Set("PREPAIDRECHARGETITLE", Tr(866));
  page.Set("CREDITCARDRECHARGETITLE", Tr(1228));
  page.Set("SUBSCRIPTIONSTITLE", Tr(1231));
  page.Set("SUBSCRIPTION", Tr(1129));
  page.Set("BUY", Tr(1094));
  for (const char* empty : {"USERNAME", "NAVIGATIONMODE", "NAVMODEOPTIONS", "SELECTEDMODE",
                            "SUBSCRIPTIONOPTIONS", "OKMESSAGE"})
    page.Set(empty, "");
  for (const char* hidden : {"SHOWPREPAIDRECHARGE", "SHOWCREDITCARDRECHARGE", "SHOWSUBSCRIPTIONS"})
    page.SetVisibility(hidden, false);
  TShopOutcome outcome;
  if (!PortalParam("PaymentComplete", params).empty()) {
    ShopPaymentComplete(page, params, a);
    outcome.Completed = true;
  } else {
    TShopCustomer c = ShopCustomer(params, a);
    if (!c.Found) return AccessDeniedPage(r.ClientAddress, "");
    if (!PortalParam("btPrepaidRecharge", params).empty())
      outcome = UseRechargeCode(page, params, c, r.ClientAddress);
    else if (!PortalParam("btCreditCardRecharge", params).empty())
      outcome = BuildShopPayment(params, r.Referer, c, false);
    else if (!PortalParam("btBuySubscription", params).empty())
      outcome = BuildShopPayment(params, r.Referer, c, true);
    if (outcome.Denied) return AccessDeniedPage(r.ClientAddress, "");
    if (outcome.PaymentPage) return *outcome.PaymentPage;
    if (!outcome.Completed) {
      FillShopModes(page, c);
      FillSubscriptionOptions(page, c);
    }
  }
  return ShopOutcomePage(page, outcome, kStyleShop);
}

// The page with the outcome's message, or its form again.
std::string TWebEngine::ShopOutcomePage(TPageTemplate& page, const TShopOutcome& outcome,
                                        int32_t pageStyle) {
  page.Set("ERRORMESSAGE", outcome.Error, TValueContext::Markup);
  page.SetVisibility("SHOWERRORMESSAGE", !outcome.Error.empty());
  page.SetVisibility("SHOWDATAFORM", !outcome.Completed);
  page.SetVisibility("SHOWOKMESSAGE", outcome.Completed);
  ApplyPageStyles(page, pageStyle);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

// The message the provider's return address carries, with the way back.
void TWebEngine::ShopPaymentComplete(TPageTemplate& page, const std::string& params,
                                     const TPortalAcceptance& a) {
  page.Set("OKMESSAGE",
           OkMessage(CapitalizeWords(PortalParam("Msg", params), true),
                     PortalParam("UserName", params), Tr(a.SessionIndex >= 0 ? 1224 : 1068)),
           TValueContext::Markup);
}

void TWebEngine::FillShopModes(TPageTemplate& page, const TShopCustomer& c) {
  page.Set("USERNAME", c.Login);
  page.Set("NAVIGATIONMODE", Tr(574));
  page.Set("SELECTEDMODE", std::to_string(c.Mode));
  std::string options;
  const bool mayChange =
      c.SessionIndex < 0 && ServerConfig->CaptivePortal.AllowNavigationModeChange;
  for (int32_t mode = 1; mode <= 4; ++mode)
    if (mode == c.Mode || (mayChange && ModeOffered(mode)))
      options +=
          Option(std::to_string(mode), NavigationModeName(mode, portalLanguage_), mode == c.Mode);
  page.Set("NAVMODEOPTIONS", options, TValueContext::Markup);
  page.SetVisibility(
      "SHOWPREPAIDRECHARGE",
      c.Mode == kModePrepaid && ServerConfig->CaptivePortal.AllowUserPrepaidRecharges);
  page.SetVisibility("SHOWCREDITCARDRECHARGE", c.Mode == kModePrepaid && ServerConfig->UsePayPal);
  page.SetVisibility("SHOWSUBSCRIPTIONS", c.Mode >= kModeTraffic && c.Mode <= kModeTime);
}

void TWebEngine::FillSubscriptionOptions(TPageTemplate& page, const TShopCustomer& c) {
  std::string options;
  const char* table = PackageTable(c.Mode);
  if (table && dmDBCommon.Exists()) {
    auto q = dmDBCommon->NewQuery(
        std::string("Select ") + PackageKey(c.Mode) + " As Id, Description, Cost From " + table +
            " Where IDWeeklyRatePlan=? And AllowSale<>0 Order By " + PackageKey(c.Mode),
        {c.Plan});
    q->Open();
    for (; !q->Eof(); q->Next())
      options += Option(q->FieldByName("Id").AsString(),
                        q->FieldByName("Description").AsString() + " [" + ServerConfig->Currency +
                            " " + AmountText(q->FieldByName("Cost").AsMoney()) + "]",
                        false);
  }
  page.Set("SUBSCRIPTIONOPTIONS", options, TValueContext::Markup);
}

// A prepaid recharge code for the customer's credit (mode 1): the code is consumed and
// the credit booked in one transaction, so a code is never used without its credit.
// Without a session anyone may name any account: the account becomes prepaid only when
// its own allowance no longer runs, else the code only adds to its balance.
TWebEngine::TShopOutcome TWebEngine::UseRechargeCode(TPageTemplate& page, const std::string& params,
                                                     TShopCustomer& c,
                                                     const std::string& clientAddress) {
  TShopOutcome outcome;
  if (c.Mode != kModePrepaid || !ModeOffered(kModePrepaid) ||
      !ServerConfig->CaptivePortal.AllowUserPrepaidRecharges) {
    outcome.Denied = true;
    return outcome;
  }
  const std::string code = Trim(PortalParam("RechargeCode", params));
  if (code.size() != kRechargeCodeLength) {
    outcome.Error = Html(Tr(1058));
    return outcome;
  }
  TConnectionManager* m = ConnectionManager.TryGet();
  TdmDBCommon* db = dmDBCommon.TryGet();
  if (c.IdUser <= 0 || !m || !db) {
    outcome.Error = "User unknow !";
    return outcome;
  }
  std::string message;
  Money amount;
  {
    TDbTransaction transaction(db->Connection());
    if (!m->UsePrepaidRecharge(c.IdUser, code, message, amount, portalLanguage_, false,
                               clientAddress)) {
      outcome.Error = Html(message);
      return outcome;
    }
    db->ExecSQL(
        "Update Users Set Balance=" + db->Dialect().RoundMoney("Balance+?") + " Where IDUser=?",
        {amount, c.IdUser});
    if (c.OwnMode != kModePrepaid) {
      const std::optional<TAccount> account = FindAccount(*db, c.Login);
      if (account && !AllowanceRunning(*account, Now()))
        db->ExecSQL("Update Users Set NavigationMode=? Where IDUser=?", {kModePrepaid, c.IdUser});
    }
    transaction.Commit();
  }
  m->AddSessionCredit(c.IdUser, true, amount.ToDouble());
  m->AutoMACDisabled().Remove(c.Mac);
  const std::string text = ReplaceAllStr("XXX", ServerConfig->Currency + " " + AmountText(amount),
                                         TranslateUserText(64, portalLanguage_));
  page.Set("OKMESSAGE", OkMessage(text, c.Login, Tr(c.SessionIndex >= 0 ? 1224 : 1068)),
           TValueContext::Markup);
  outcome.Completed = true;
  return outcome;
}

// The buy-now form of a card recharge (mode 1) or of a package (modes 2 to 4), at the
// price the shop asks: the package's cost, or an amount above 0 with at most two decimals
// up to the cap. Anything else is refused.
TWebEngine::TShopOutcome TWebEngine::BuildShopPayment(const std::string& params,
                                                      const std::string& referer,
                                                      const TShopCustomer& c, bool package) {
  TShopOutcome outcome;
  const TServerConfig& config = *ServerConfig;
  Money amount;
  std::string notify = "ModNav=" + std::to_string(c.Mode);
  std::string message;
  if (package) {
    const std::optional<int32_t> id = IntegerParam("Subscription", params);
    std::optional<TPackage> p;
    if (id && c.Mode >= kModeTraffic && c.Mode <= kModeTime && ModeOffered(c.Mode) &&
        config.UsePayPal)
      p = FindPackage(*dmDBCommon, c.Mode, *id);
    if (!p || !p->ForSale || p->Plan != c.Plan || p->Cost <= Money()) {
      outcome.Denied = true;
      return outcome;
    }
    amount = p->Cost;
    notify += "&issubscription=true&IDSubscription=" + std::to_string(p->Id);
    message = Tr(1235);
  } else {
    std::optional<Money> asked = ParseAmount(Trim(PortalParam("Amount", params)), 2, false);
    if (c.Mode != kModePrepaid || !ModeOffered(kModePrepaid) || !config.UsePayPal || !asked ||
        *asked <= Money() || *asked > config.MaxCardRecharge) {
      outcome.Denied = true;
      return outcome;
    }
    amount = *asked;
    // The amount bounds what the notification may credit.
    notify += "&isrecharge=true&amount=" + AmountText(amount);
    message = ReplaceAllStr("XXX", config.Currency + " " + AmountText(amount),
                            TranslateUserText(64, portalLanguage_));
  }
  const std::string returnTo = ReturnAddress(referer, "shop.htm") +
                               "&Username=" + URLEncode(c.Login, false) +
                               "&Msg=" + URLEncode(message, false);
  TConnectionManager* m = ConnectionManager.TryGet();
  // An open session's payment waits for its notification; an account pays as its login.
  TConnectedUser* session = c.SessionIndex >= 0 && m && c.SessionIndex < m->Count()
                                ? &m->Session(c.SessionIndex)
                                : nullptr;
  if (!session && (!dmDBCommon.Exists() || c.IdUser <= 0)) {
    outcome.Error = Html(Tr(149)) + " !<BR><BR>";
    return outcome;
  }
  TConnectedUser account;
  account.Login = c.Login;
  TConnectedUser& buyer = session ? *session : account;
  const std::string name = session ? buyer.Name + " " + buyer.LastName : c.Login;
  const std::string itemName = package
                                   ? ReplaceAllStr("XXX", "", ReplaceAllStr("YYY", name, Tr(1131)))
                                   : ReplaceAllStr("XXX", name, Tr(311));
  if (session) {
    buyer.PendingPayment = amount;
    buyer.PaymentPending = true;
    buyer.PaymentKey = RandomLetters(kInvoiceLetters);
  }
  outcome.PaymentPage = DoPayPage(buyer.GetPayPalButtonHtml(
      itemName, buyer.PaymentKey, AmountText(amount), "", returnTo, notify));
  if (m) m->AutoMACDisabled().Remove(session ? buyer.MACAddress : c.Mac);
  return outcome;
}

// The page that posts the buy-now form to the provider's pay page.
std::string TWebEngine::DoPayPage(const std::string& formFields) {
  TPageTemplate page(templates_, "DoPay.htm");
  page.Set("TITLE", Tr(1227));
  page.Set("BUY", Tr(1094));
  page.Set("PAYMENTPAGE", ServerConfig->PaymentPageAddress);
  // The builder writes the provider's fields with their values quoted.
  page.Set("FORMFIELDS", formFields, TValueContext::Markup);
  ApplyPageStyles(page, kStyleShop);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

// ---- Tickets ----

std::string TWebEngine::BuyTicketPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return AccessDeniedPage(r.ClientAddress, "");
  const std::string params = r.Query() + "&" + r.PostBody + "&";
  TPageTemplate page(templates_, "BuyTicket.htm");
  const std::string email = Trim(PortalParam("EMail", params));
  int32_t mode = IntegerParam("NavigationMode", params).value_or(kModePrepaid);
  if (mode == kModeFlat || !ModeOffered(mode)) mode = kModePrepaid;
  page.Set("TITLE", Tr(1219));
  page.Set("TITLEBOX", Tr(1219));
  page.Set("NAVIGATIONMODE", Tr(574));
  page.Set("EMAIL", Tr(1085));
  page.Set("LB_TICKETCODE", Tr(1240) + " : ");
  page.Set("BUY", Tr(1094));
  for (const char* empty : {"TICKETUNLOCKED", "BACKTOLOGINPAGE", "NAVMODEOPTIONS", "SELECTEDMODE",
                            "TICKETSOPTIONS", "TICKETSELECTION"})
    page.Set(empty, "");
  page.SetVisibility("SHOWTICKETSOPTIONS", false);
  TShopOutcome outcome;
  if (!PortalParam("PaymentComplete", params).empty()) {
    page.Set(
        "TICKETUNLOCKED",
        ReplaceAllStr("XXX", "<b>" + Html(PortalParam("Ticket", params)) + "</b>", Html(Tr(1238))),
        TValueContext::Markup);
    page.Set("BACKTOLOGINPAGE", Tr(1068), TValueContext::Markup);
    outcome.Completed = true;
  } else {
    if (!PortalParam("btBuy", params).empty() &&
        ServerConfig->CaptivePortal.AllowTicketsPurchaising) {
      outcome = BuildTicketPayment(params, r.Referer, mode, email, r.ClientAddress);
      if (outcome.Denied) return AccessDeniedPage(r.ClientAddress, "");
      if (outcome.PaymentPage) return *outcome.PaymentPage;
    }
    std::string options;
    for (int32_t m : {kModePrepaid, kModeTraffic, kModeTime})
      if (m == mode || ModeOffered(m))
        options += Option(std::to_string(m), NavigationModeName(m, portalLanguage_), m == mode);
    page.Set("NAVMODEOPTIONS", options, TValueContext::Markup);
    page.Set("SELECTEDMODE", std::to_string(mode));
    FillTicketOptions(page, mode);
  }
  page.Set("EMAILVALUE", email);
  return ShopOutcomePage(page, outcome, kStyleTickets);
}

// The tickets on sale in a mode: one per price (and plan, or package), the highest code of
// each, free or with a reservation that has lapsed.
void TWebEngine::FillTicketOptions(TPageTemplate& page, int32_t mode) {
  std::map<std::pair<int64_t, int32_t>, std::pair<std::string, std::string>> offers;
  if (dmDBCommon.Exists()) {
    TdmDBCommon& db = *dmDBCommon;
    auto q = db.NewQuery(
        "Select Login, Balance, IDWIFIWeeklyRatePlan, IDCurrentSubscription, Note From Users "
        "Where UserType=1 And (Sold=0 Or Sold Is Null) And NavigationMode=?",
        {mode});
    q->Open();
    std::map<int32_t, std::optional<TPackage>> packages;
    for (; !q->Eof(); q->Next()) {
      if (ReservationHeld(q->FieldByName("Note").AsString(), Now())) continue;
      const std::string login = q->FieldByName("Login").AsString();
      std::pair<int64_t, int32_t> key;
      std::string text;
      if (mode == kModePrepaid) {
        const Money balance = q->FieldByName("Balance").AsMoney();
        key = {balance.Units(),
               static_cast<int32_t>(q->FieldByName("IDWIFIWeeklyRatePlan").AsInteger())};
        text = ServerConfig->Currency + " " + AmountText(balance);
      } else {
        const auto id = static_cast<int32_t>(q->FieldByName("IDCurrentSubscription").AsInteger());
        if (!packages.contains(id)) packages[id] = FindPackage(db, mode, id);
        const std::optional<TPackage>& p = packages[id];
        if (!p) continue;
        key = {p->Cost.Units(), id};
        text = ServerConfig->Currency + " " + AmountText(p->Cost) + " : " + p->Description;
      }
      auto found = offers.find(key);
      if (found == offers.end() || ascii::LowerCase(found->second.first) < ascii::LowerCase(login))
        offers[key] = {login, text};
    }
  }
  std::string options;
  for (const auto& [key, offer] : offers)
    options +=
        Option(offer.first + "#" + AmountText(Money::FromUnits(key.first)), offer.second, false);
  page.Set("TICKETSOPTIONS", options, TValueContext::Markup);
  page.Set("TICKETSELECTION", Tr(options.empty() ? 1237 : 1236));
  page.SetVisibility("SHOWTICKETSOPTIONS", !options.empty());
}

// The buy-now form of the chosen ticket, at the ticket's own price; the ticket is then
// kept for this customer for 30 minutes. A client holds at most TicketReservationsPerAddress
// tickets reserved at once, so that no one keeps the tickets from the others.
TWebEngine::TShopOutcome TWebEngine::BuildTicketPayment(const std::string& params,
                                                        const std::string& referer, int32_t mode,
                                                        const std::string& email,
                                                        const std::string& client) {
  TShopOutcome outcome;
  if (!Contains(email, "@") || !Contains(email, ".") ||
      email.find_first_of("\r\n\t ,;<>\"") != std::string::npos) {
    outcome.Error = Html(Tr(1051));
    return outcome;
  }
  // Only the ticket counts: the price after "#" is the form's, not the shop's.
  const std::string selected = PortalParam("SelectedTicket", params);
  const std::string code = Trim(selected.substr(0, selected.find('#')));
  TdmDBCommon* db = dmDBCommon.TryGet();
  std::optional<TTicket> ticket = db ? FindTicket(*db, code) : std::nullopt;
  std::optional<Money> price;
  if (ticket && !ticket->Sold && ticket->Mode == mode) price = TicketPrice(*db, *ticket);
  if (!price) {
    outcome.Error = "Error loading page !<BR><BR>";
    return outcome;
  }
  if (*price <= Money()) {
    outcome.Denied = true;
    return outcome;
  }
  if (ReservationHeld(ticket->Note, Now())) {
    outcome.Error = Html(Tr(1242));
    return outcome;
  }
  const auto stillHeld = [db](int32_t idUser, const std::string& mark) {
    auto q = db->NewQuery("Select Note From Users Where IDUser=? And (Sold=0 Or Sold Is Null)",
                          {idUser});
    q->Open();
    return !q->Eof() && !q->FieldByName("Note").IsNull() &&
           q->FieldByName("Note").AsString() == mark;
  };
  if (!quotas_.MayReserve(client, ServerConfig->TicketReservationsPerAddress, Now(), stillHeld)) {
    outcome.Error = Html(kTooManyReservations);
    return outcome;
  }
  const std::string returnTo = ReturnAddress(referer, "buyticket.htm") +
                               "&EMail=" + URLEncode(email, false) +
                               "&ticket=" + URLEncode(ticket->Login, false);
  const std::string notify = "ModNav=" + std::to_string(mode) +
                             "&isticket=true&ticket=" + URLEncode(ticket->Login, false) +
                             "&amount=" + AmountText(*price) + "&EMail=" + URLEncode(email, false);
  TConnectedUser buyer;
  buyer.Login = ticket->Login;
  outcome.PaymentPage = DoPayPage(buyer.GetPayPalButtonHtml(
      ReplaceAllStr("XXX", ticket->Login, Tr(1241)), "", AmountText(*price), "", returnTo, notify));
  const std::string mark = std::to_string(MinuteOfWeek(Now()));
  db->ExecSQL("Update Users Set Note=? Where IDUser=?", {mark, ticket->IDUser});
  quotas_.Reserved(client, ticket->IDUser, mark, Now());
  return outcome;
}

}  // namespace qw
