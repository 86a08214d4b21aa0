#include "portal/RegistrationPages.h"

#include <exception>
#include <initializer_list>
#include <optional>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "datastore/SchemaCatalogue.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "portal/PortalForms.h"
#include "portal/WebEngine.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SmsRegistration.h"

namespace qw {

namespace {

// Page style numbers: the message blocks of each page.
constexpr int32_t kStyleSms = 4;
constexpr int32_t kStyleWeb = 6;

constexpr size_t kMinLoginLength = 5;
constexpr size_t kMinPasswordLength = 5;
constexpr size_t kMinMobileLength = 9;

constexpr const char* kWebError = "Error in parameters";
constexpr const char* kSmsError = "Parameter error";
constexpr const char* kTooManyAccounts =
    "ErrorMsg=Too many accounts opened from this device: try again later !";

std::string Html(std::string_view text) {
  return TPageTemplate::Escape(text, TValueContext::Html);
}

TConnectionManager* Manager() {
  return ConnectionManager.TryGet();
}

// Accounts are opened by the portal's own customers only: a host of its LAN, or the
// device of an open session of a remote location (the address its access server gave).
// An outside access server's other clients are anyone on the internet.
bool OwnCustomer(const TPortalAcceptance& a, const std::string& client) {
  if (a.Preview || !a.FromAccessServer) return a.Accepted;
  const TConnectionManager* m = Manager();
  if (!m) return false;
  for (int i = 0; i < m->Count(); ++i) {
    const TConnectedUser& s = m->Session(i);
    if (s.ConncectionType == kConnectionRemoteLocation && s.IP == client) return true;
  }
  return false;
}

// A value longer than its Users column is refused rather than cut.
bool TooLong(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values)
    if (v->size() > kTextColumnLength) return true;
  return false;
}

// An answer of the connection manager as the page shows it: the text after "=" in 1054.
std::string FailureText(const std::string& reply, int32_t language) {
  const size_t eq = reply.find('=');
  const std::string why = eq == std::string::npos ? reply : reply.substr(eq + 1);
  return ReplaceAllStr("%ERRORMSG%", why, TranslateIn(1054, language));
}

// ---- The SMS form ----

struct TSmsForm {
  bool sent = false;
  std::string mobile, firstName, lastName, country, telephone, bornDate, email, address, zip, city,
      province;
};

// The form's fields beside the mobile number: shown, read, echoed and sent alike.
struct TSmsField {
  const char* label;  // the label placeholder; its value placeholder adds "VALUE"
  int32_t text;       // translation of the label
  const char* show;   // the visibility placeholder
  uint8_t TServerConfig::*level;
  const char* param;  // the form's field
  const char* key;    // the registration's key
  std::string TSmsForm::*value;
};

const TSmsField kSmsFields[] = {
    {"FIRSTNAME", 1127, "SHOWNAME", &TServerConfig::NameAndLastNameRequired, "FirstName", "Name",
     &TSmsForm::firstName},
    {"LASTNAME", 118, "SHOWNAME", &TServerConfig::NameAndLastNameRequired, "LastName", "LastName",
     &TSmsForm::lastName},
    {"ZIP", 188, "SHOWADDRESS", &TServerConfig::ResidenceAddressRequired, "ZIP", "ZIPCODE",
     &TSmsForm::zip},
    {"PROVINCE", 1062, "SHOWADDRESS", &TServerConfig::ResidenceAddressRequired, "Province",
     "Province", &TSmsForm::province},
    {"COUNTRY", 625, "SHOWADDRESS", &TServerConfig::ResidenceAddressRequired, "Country", "Country",
     &TSmsForm::country},
    {"ADDRESS", 190, "SHOWADDRESS", &TServerConfig::ResidenceAddressRequired, "Address", "Address",
     &TSmsForm::address},
    {"CITY", 189, "SHOWADDRESS", &TServerConfig::ResidenceAddressRequired, "City", "City",
     &TSmsForm::city},
    {"EMAIL", 1085, "SHOWEMAIL", &TServerConfig::EMailRequired, "EMail", "EMail", &TSmsForm::email},
    {"TELEPHONE", 196, "SHOWTELEPHONE", &TServerConfig::TelephoneRequired, "Telephone", "Telephone",
     &TSmsForm::telephone},
    {"BORNDATE", 626, "SHOWBORNDATE", &TServerConfig::BornDateRequired, "BornDate", "DataDiNascita",
     &TSmsForm::bornDate},
};

// Raises EUrlDecodeError for a field that is not URL-encoded text.
TSmsForm ReadSmsForm(const std::string& params) {
  TSmsForm f;
  f.sent = !GetUrlParam("btCreate", params).empty();
  f.mobile = GetUrlParam("MobilePhoneNumber", params);
  for (const TSmsField& field : kSmsFields) f.*field.value = GetUrlParam(field.param, params);
  return f;
}

bool AnyControlCharacters(const TSmsForm& f) {
  if (HasControlCharacters(f.mobile)) return true;
  for (const TSmsField& field : kSmsFields)
    if (HasControlCharacters(f.*field.value)) return true;
  return false;
}

bool AnyTooLong(const TSmsForm& f) {
  if (TooLong({&f.mobile})) return true;
  for (const TSmsField& field : kSmsFields)
    if (TooLong({&(f.*field.value)})) return true;
  return false;
}

bool ValidDate(const std::string& text) {
  TDateTime date = 0;
  return TryStrToDate(Trim(text), date);
}

// The first failing check's text, empty when the form may be sent. Caller holds ServerLock.
std::string CheckSmsForm(const TSmsForm& f, int32_t language) {
  const TServerConfig& c = *ServerConfig;
  auto missing = [&](int32_t label, int32_t why) {
    return TranslateIn(label, language) + " " + TranslateIn(why, language) + " !";
  };
  if (AnyControlCharacters(f) || AnyTooLong(f)) return kSmsError;
  if (Trim(f.mobile).size() < kMinMobileLength) return TranslateIn(1057, language);
  if (c.NameAndLastNameRequired == 2) {
    if (Trim(f.firstName).empty()) return missing(117, 1059);
    if (Trim(f.lastName).empty()) return missing(118, 1059);
  }
  const bool dateGiven = !Trim(f.bornDate).empty();
  if (c.BornDateRequired == 1 && dateGiven && !ValidDate(f.bornDate)) return missing(626, 1086);
  if (c.BornDateRequired == 2) {
    if (!dateGiven) return missing(626, 1060);
    if (!ValidDate(f.bornDate)) return missing(626, 1086);
  }
  if (c.CountryRequired == 2 && Trim(f.country).empty()) return missing(625, 1060);
  if (c.TelephoneRequired == 2 && Trim(f.telephone).empty()) return missing(196, 1059);
  if (c.EMailRequired == 2 && Trim(f.email).empty()) return missing(1085, 1060);
  if (c.ResidenceAddressRequired == 2) {
    if (Trim(f.address).empty()) return missing(190, 1059);
    if (Trim(f.zip).empty()) return missing(188, 1059);
    if (Trim(f.city).empty()) return missing(189, 1060);
    if (Trim(f.province).empty()) return missing(1062, 1060);
  }
  return {};
}

TEnStringList SmsValues(const TSmsForm& f) {
  TEnStringList v;
  v.Add("MobilePhone", f.mobile);
  v.Add("CodiceRicarica", "");
  for (const TSmsField& field : kSmsFields) v.Add(field.key, f.*field.value);
  v.Add("ConncectionType", 1);
  return v;
}

}  // namespace

// ---- Web registration ----

std::string TRegistrationPages::RegisterWeb(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  if (!a.Preview && !ServerConfig->CaptivePortal.UseWebRegistration)
    return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  if (!OwnCustomer(a, r.ClientAddress)) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  const int32_t language = engine_.portalLanguage_;
  TPageTemplate page(engine_.templates_, "registerweb.htm");
  page.Set("TITLE", engine_.Tr(1221));
  page.Set("TITLEBOX", engine_.Tr(1221));
  page.Set("PERSONALINFORMATIONS", engine_.Tr(893));
  page.Set("FIRSTNAME", engine_.Tr(1127));
  page.Set("LASTNAME", engine_.Tr(118));
  page.Set("EMAIL", engine_.Tr(1085));
  page.Set("LOGINDATA", engine_.Tr(276));
  page.Set("LB_LOGIN", engine_.Tr(184));
  page.Set("LB_PASSWORD", engine_.Tr(185));
  page.Set("LB_REPEATPASSWORD", engine_.Tr(591));
  page.Set("TIPSTEXT", engine_.Tr(1220));
  page.Set("CREATEACCOUNT", engine_.Tr(1064));
  const std::string params = FormParameters(r);
  TFormResult result;
  std::string first, last, email, login, password, repeated;
  try {
    result.Sent = !GetUrlParam("btCreate", params).empty();
    first = GetUrlParam("Firstname", params);
    last = GetUrlParam("Lastname", params);
    login = GetUrlParam("Login", params);
    password = GetUrlParam("Password", params);
    repeated = GetUrlParam("RepeatPassword", params);
    email = GetUrlParam("EMail", params);
  } catch (const std::exception&) {
    result.Sent = true;
    result.Error = kWebError;
  }
  page.Set("FIRSTNAMEVALUE", first);
  page.Set("LASTNAMEVALUE", last);
  page.Set("EMAILVALUE", email);
  page.Set("LOGINVALUE", login);
  page.Set("PASSWORDVALUE", password);
  page.Set("REPEATPASSWORDVALUE", repeated);
  const int32_t perHour = ServerConfig->WebRegistrationsPerAddressPerHour;
  if (result.Sent && result.Error.empty()) {
    if (TooLong({&first, &last, &email, &login, &password, &repeated})) {
      result.Error = kWebError;
    } else if (Trim(first).empty()) {
      result.Error = engine_.Tr(1049);
    } else if (Trim(last).empty()) {
      result.Error = engine_.Tr(1050);
    } else if (email.find('@') == std::string::npos) {
      result.Error = engine_.Tr(1051);
    } else if (Trim(login).size() < kMinLoginLength) {
      result.Error = engine_.Tr(1052);
    } else if (Trim(password).size() < kMinPasswordLength) {
      result.Error = engine_.Tr(141);
    } else if (password != repeated) {
      result.Error = engine_.Tr(61);
    } else if (a.Preview) {
      result.Done = true;  // the designer's preview registers nobody
    } else if (!engine_.quotas_.MayRegister(r.ClientAddress, perHour, Now())) {
      result.Error = FailureText(kTooManyAccounts, language);
    } else {
      TEnStringList v;
      v.Add("Name", first);
      v.Add("LastName", last);
      v.Add("EMail", email);
      v.Add("Username", login);
      v.Add("Password", password);
      v.Add("ConncectionType", 1);
      // Control characters would be taken out of the lines: refused rather than changed.
      bool clean = true;
      for (const std::string* s : {&first, &last, &email, &login, &password})
        clean = clean && !HasControlCharacters(*s);
      TConnectionManager* m = Manager();
      const std::string reply =
          clean && m ? m->RegisterFromWeb(v) : "ErrorMsg=" + std::string(kWebError);
      if (reply == "OK") {
        result.Done = true;
        engine_.quotas_.Registered(r.ClientAddress, perHour, Now());
      } else {
        result.Error = FailureText(reply, language);
      }
    }
  }
  if (result.Done) result.OkMarkup = Html(engine_.Tr(1053));
  ShowFormResult(page, result);
  engine_.ApplyPageStyles(page, kStyleWeb);
  engine_.FillCommonPlaceholders(page, 0);
  return page.Render();
}

// ---- SMS registration ----

void TRegistrationPages::SendSmsBeforePage(TWebEngine& engine, TPortalRequest& r) {
  TEnStringList values;
  std::string requester;
  {
    ServerLockGuard guard(ServerLock());
    if (!ServerConfig.Exists() || !ServerConfig->UseWIFI) return;
    const TPortalAdmission admission(engine.sessions_.get(), engine.network_.get());
    const std::string client = admission.LanClientAddress(r.ClientAddress);
    const std::string params = FormParameters(r);
    const TPortalAcceptance a = admission.Admit(client, params, TPortalClients::kClients);
    if (!a.Accepted || a.Preview || !OwnCustomer(a, client)) return;
    TSmsForm form;
    try {
      form = ReadSmsForm(params);
    } catch (const std::exception&) {
      return;  // the page says so
    }
    if (!form.sent || !CheckSmsForm(form, PortalLanguageOf(r.Language)).empty()) return;
    values = SmsValues(form);
    requester = "ip:" + client;
  }
  TConnectionManager* m = Manager();
  if (!m) return;
  r.SmsRegistration = m->RegisterBySMS(values, requester);
}

std::string TRegistrationPages::RegisterSms(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  if (!a.Preview && !ServerConfig->UseWIFI)
    return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  if (!OwnCustomer(a, r.ClientAddress)) return TWebEngine::AccessDeniedPage(r.ClientAddress, "");
  const TServerConfig& c = *ServerConfig;
  const int32_t language = engine_.portalLanguage_;
  const std::string params = FormParameters(r);
  TPageTemplate page(engine_.templates_, "registersms.htm");
  page.Set("TITLE", engine_.Tr(1066));
  page.Set("TITLEBOX", engine_.Tr(1221));
  page.Set("PERSONALINFORMATIONS", engine_.Tr(893));
  page.Set("MOBILEPHONENUMBER", engine_.Tr(1065));
  bool anyMandatory = false;
  for (const TSmsField& field : kSmsFields) {
    const uint8_t level = c.*field.level;
    anyMandatory = anyMandatory || level == 2;
    page.Set(field.label, engine_.Tr(field.text) + (level == 2 ? "*" : ""));
    page.SetVisibility(field.show, level == 1 || level == 2);
  }
  page.Set("CREATEACCOUNT", engine_.Tr(1064));
  page.Set("MANDATORY", "*" + engine_.Tr(832));
  page.SetVisibility("SHOWMANDATORY", anyMandatory);
  TFormResult result;
  TSmsForm form;
  try {
    form = ReadSmsForm(params);
    result.Sent = form.sent;
  } catch (const std::exception&) {
    result.Sent = true;
    result.Error = kSmsError;
  }
  page.Set("MOBILEPHONENUMBERVALUE", form.mobile);
  for (const TSmsField& field : kSmsFields)
    page.Set(std::string(field.label) + "VALUE", form.*field.value);
  if (result.Sent && result.Error.empty()) {
    result.Error = CheckSmsForm(form, language);
    if (result.Error.empty() && !a.Preview) {
      // The SMS went out, or was refused, before this page was queued.
      const std::string reply =
          r.SmsRegistration ? *r.SmsRegistration : "ErrorMsg=" + std::string(kSmsError);
      if (reply == "OK") {
        result.Done = true;
      } else {
        result.Error = FailureText(reply, language);
      }
    } else if (result.Error.empty()) {
      result.Done = true;  // the designer's preview registers nobody
    }
  }
  // The way back to the login is the shipped text's own link.
  if (result.Done) result.OkMarkup = Html(engine_.Tr(1061)) + "<BR><BR>" + engine_.Tr(1068);
  ShowFormResult(page, result);
  engine_.ApplyPageStyles(page, kStyleSms);
  engine_.FillCommonPlaceholders(page, 0);
  return page.Render();
}

}  // namespace qw
