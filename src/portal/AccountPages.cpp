#include "portal/AccountPages.h"

#include <exception>
#include <optional>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"
#include "portal/WebEngine.h"

namespace qw {

namespace {

// Page style numbers: the message blocks of each page.
constexpr int32_t kStyleControlPanel = 2;
constexpr int32_t kStyleChangeData = 3;
constexpr int32_t kStyleSetup = 6;
constexpr int32_t kStyleTermsOfUse = 10;

constexpr int32_t kMinPasswordLength = 5;

constexpr const char* kNoLocations =
    "<Html><body><center><H1>There aren't locations. Please add at least one location in "
    "Quaywise Manager !</H1></center></body></html>";

std::string SpecUser(const std::string& login) {
  return "?Username=" + URLEncode(login, false);
}

std::string Html(std::string_view text) {
  return TPageTemplate::Escape(text, TValueContext::Html);
}

// The body of a whole HTML document (the terms file is one), else the text itself.
std::string BodyOf(const std::string& document) {
  std::string lower = ascii::LowerCase(document);
  size_t open = lower.find("<body");
  if (open == std::string::npos) return document;
  size_t start = lower.find('>', open);
  if (start == std::string::npos) return document;
  size_t end = lower.find("</body>", start);
  return document.substr(start + 1, (end == std::string::npos ? document.size() : end) - start - 1);
}

}  // namespace

std::string TAccountPages::Link(const std::string& target, const std::string& specUser,
                                int32_t text) const {
  return "<a href=\"" + target + Html(specUser) + "\">" + Html(engine_.Tr(text)) + "</a>";
}

// ---- Control panel ----

std::string TAccountPages::ControlPanel(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  auto s = engine_.SessionAt(a.SessionIndex);
  const std::string specUser = s ? SpecUser(s->Login) : std::string();
  TPageTemplate page(engine_.templates_, "cp.htm");
  page.Set("TITLEBOX", engine_.Tr(1226));
  page.Set("RECHARGELINK", Link("shop.htm", specUser, 1227), TValueContext::Markup);
  page.Set("TITLE", engine_.Tr(1225));
  page.Set("POPUPLINK", "<a href=\"javascript:;\">" + Html(engine_.Tr(1285)) + "</a>",
           TValueContext::Markup);
  page.Set("LOGOUTLINK", Link("logout.htm", specUser, 1234), TValueContext::Markup);
  page.Set("CHANGEDATALINK", Link("changedata.htm", specUser, 1223), TValueContext::Markup);
  page.Set("SPECUSER", specUser);
  bool changeData = true;
  bool recharge = true;
  if (s) {
    page.Set("USER", s->FirstName + " " + s->LastName);
    changeData = !s->TicketUser;
    recharge = (ServerConfig->UsePayPal || s->NavigationMode == 1) && !s->TicketUser;
  } else {
    page.Set("USER", engine_.settings_.SampleUser);
  }
  page.Set("CURRENTCREDIT", engine_.FillCurrentCredit(s));
  page.SetVisibility("SHOWCHANGEDATA", changeData);
  page.SetVisibility("SHOWRECHARGE", recharge);
  page.SetVisibility("SHOWCREDIT", true);
  page.SetVisibility("SHOWLOGOUT", true);
  page.SetVisibility("SHOWTIME", true);
  engine_.ApplyPageStyles(page, kStyleControlPanel);
  engine_.FillCommonPlaceholders(page, s ? s->UserId : 0);
  return page.Render();
}

// ---- Change of password ----

std::string TAccountPages::ChangeData(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  auto s = engine_.SessionAt(a.SessionIndex);
  const std::string specUser = s ? SpecUser(s->Login) : std::string();
  TPageTemplate page(engine_.templates_, "changedata.htm");
  page.Set("USERNAME", s ? s->Login : engine_.settings_.SampleUser);
  page.Set("TITLE", engine_.Tr(1223));
  page.Set("TITLEBOX", engine_.Tr(1223));
  page.Set("LB_OLDPASSWORD", TranslateUserText(39, engine_.portalLanguage_));
  page.Set("LB_PASSWORD", TranslateUserText(37, engine_.portalLanguage_));
  page.Set("LB_REPEATPASSWORD", engine_.Tr(591));
  page.Set("MODIFY", engine_.Tr(595));
  page.Set("SPECUSER", specUser);
  const std::string params = FormParameters(r);
  for (const char* field : {"OLDPASSWORDVALUE", "PASSWORDVALUE", "REPEATPASSWORDVALUE"})
    page.Set(field, "");
  // The designer's preview shows the form; it changes nobody's password.
  TFormResult result;
  if (s) result = ProcessPasswordChange(page, params, a.SessionIndex, specUser);
  ShowFormResult(page, result);
  engine_.ApplyPageStyles(page, kStyleChangeData);
  engine_.FillCommonPlaceholders(page, s ? s->UserId : 0);
  return page.Render();
}

TFormResult TAccountPages::ProcessPasswordChange(TPageTemplate& page, const std::string& params,
                                                 int32_t sessionIndex,
                                                 const std::string& specUser) {
  TFormResult result;
  std::string oldPassword, password, repeated;
  try {
    result.Sent = !GetUrlParam("btCreate", params).empty();
    oldPassword = GetUrlParam("OldPassword", params);
    password = GetUrlParam("Password", params);
    repeated = GetUrlParam("RepeatPassword", params);
  } catch (const std::exception&) {
    result.Sent = true;
    result.Error = "Error in parameters";
    return result;
  }
  if (!result.Sent) return result;
  // A refused form comes back as it was filled.
  page.Set("OLDPASSWORDVALUE", oldPassword);
  page.Set("PASSWORDVALUE", password);
  page.Set("REPEATPASSWORDVALUE", repeated);
  const int32_t language = engine_.portalLanguage_;
  if (!engine_.accounts_ || !engine_.accounts_->SessionPasswordIs(sessionIndex, oldPassword)) {
    result.Error = TranslateUserText(69, language);
  } else if (Trim(password).size() < kMinPasswordLength) {
    result.Error = engine_.Tr(141);
  } else if (password != repeated) {
    result.Error = engine_.Tr(61);
  } else if (!engine_.accounts_->ChangePassword(sessionIndex, password)) {
    result.Error = engine_.Tr(149);
  } else {
    result.Done = true;
    for (const char* field : {"OLDPASSWORDVALUE", "PASSWORDVALUE", "REPEATPASSWORDVALUE"})
      page.Set(field, "");
    // The way back to the control panel is the shipped text's own link.
    result.OkMarkup = Html(engine_.Tr(414)) + ".<br><br>" +
                      ReplaceAllStr("%SPECUSER%", Html(specUser), engine_.Tr(1224));
  }
  return result;
}

// ---- Group welcome message ----

std::string TAccountPages::UserMessage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  auto s = engine_.SessionAt(a.SessionIndex);
  if (!s) return engine_.BuildLoginOkPage(-1);
  std::string html = engine_.accounts_ ? engine_.accounts_->GroupMessage(a.SessionIndex) : "";
  TPageTemplate page = TPageTemplate::FromText(engine_.settings_.Folder, html);
  engine_.FillCommonPlaceholders(page, s->UserId);
  return page.Render();
}

// ---- Terms of use ----

std::string TAccountPages::TermsOfUse(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  const std::string body = r.PostBody + "&";
  const std::string code = Trim(PortalParam("CODE", body));
  const std::string login = Trim(PortalParam("USERID", body));
  std::optional<TTermsOfUseAccount> account;
  if (!a.Preview) {
    if (engine_.accounts_)
      account = engine_.accounts_->TermsOfUseAccount(r.ClientAddress, code, login,
                                                     PortalParam("PASSWORD", body));
    if (!account) return engine_.BuildLoginKoPage(code.empty() ? login : "", engine_.Tr(149));
  }
  TPageTemplate page(engine_.templates_, "termsofuse.htm");
  // The login goes on to its page as the form sent it.
  static constexpr const char* kCarried[] = {
      "IDUsrValue", "PASSWORD",     "ButtonClicked", "challenge",  "nasid",  "uamip", "uamport",
      "userurl",    "CHAPRESPONSE", "AutoLogin",     "macaddress", "USERID", "CODE"};
  for (const char* name : kCarried) page.Set(name, PortalParam(name, body));
  page.Set("chap_id", PortalParam("chap-id", body));
  page.Set("POSTLOGINPAGE", a.FromAccessServer ? "login.htm" : "checklogin.htm");
  page.Set("TITLE", engine_.Tr(1387));
  if (account && account->Accepted) {
    page.Set("ONLOADACTION", "formTermsOfUse.submit();", TValueContext::Markup);
    page.RemoveSection("<!--begin-->", "<!--end-->");
  } else {
    page.Set("ONLOADACTION", "", TValueContext::Markup);
    page.Set("ACCEPT", UpperCase(engine_.Tr(1415)));
    page.Set("DONTACCEPT", UpperCase(engine_.Tr(1416)));
    std::string terms;
    try {
      terms = BodyOf(BuildTermsOfUsePage(account ? &account->Customer : nullptr));
    } catch (const std::exception&) {
      terms.clear();  // no terms file: the customer still accepts, as at a workstation
    }
    // The shop's own text, with the customer's fields escaped in it.
    page.Set("TERMSOFUSETEXT", terms, TValueContext::Markup);
  }
  engine_.ApplyPageStyles(page, kStyleTermsOfUse);
  engine_.FillCommonPlaceholders(page, 0);
  return page.Render();
}

// ---- Router set-up ----

bool TAccountPages::MayReadSetup(const std::string& client) const {
  if (IsLoopbackIPv4(client)) return true;
  return engine_.accounts_ && engine_.accounts_->IsConsoleAddress(client);
}

std::string TAccountPages::Setup(const TPortalRequest& r, const TPortalAcceptance&) {
  if (!MayReadSetup(r.ClientAddress)) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  std::vector<TSetupLocation> locations;
  if (engine_.accounts_) locations = engine_.accounts_->SetupLocations();
  if (locations.empty()) return kNoLocations;
  const std::string wanted = Trim(PortalParam("idLocation", r.Query()));
  size_t selected = 0;
  for (size_t i = 0; i < locations.size(); ++i) {
    if (!wanted.empty() && std::to_string(locations[i].Id) == wanted) {
      selected = i;
      break;
    }
  }
  std::string options;
  for (size_t i = 0; i < locations.size(); ++i) {
    options += std::string("<option") + (i == selected ? " selected" : "") + " value=\"" +
               std::to_string(locations[i].Id) + "\">" + Html(locations[i].Name) + "</option>";
  }
  TRouterSetupScript script = engine_.accounts_->RouterSetupText(locations[selected].Id);
  TPageTemplate page(engine_.templates_, "setup.htm");
  page.Set("TITLE", "Router set-up");
  page.Set("LOCATIONS", options, TValueContext::Markup);
  page.Set("SETUPSCRIPT", script.Text);
  page.Set("SETUPERROR", script.Text.empty() ? script.Reason : std::string());
  page.SetVisibility("SHOWSETUPERROR", script.Text.empty());
  page.SetVisibility("SHOWSETUPSCRIPT", !script.Text.empty());
  engine_.ApplyPageStyles(page, kStyleSetup);
  engine_.FillCommonPlaceholders(page, 0);
  return page.Render();
}

}  // namespace qw
