#include "portal/GatewayLogin.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "portal/PageTemplate.h"
#include "portal/PortalAdmission.h"
#include "portal/WebEngine.h"

namespace qw {

namespace {

constexpr char kCR = '\r';

// Sets value when the text carries the parameter; leaves it as it was otherwise.
void ReadParam(std::string_view name, std::string_view text, std::string& value) {
  if (HasPortalParam(name, text)) value = PortalParam(name, text);
}

// The first 32 hexadecimal digits as 16 bytes; empty when there are fewer or one is no digit.
std::vector<uint8_t> ChallengeBytes(const std::string& challenge) {
  std::vector<uint8_t> bytes;
  if (challenge.size() < 32) return bytes;
  for (size_t i = 0; i < 32; i += 2) {
    int high = ascii::HexDigitValue(challenge[i]);
    int low = ascii::HexDigitValue(challenge[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

std::string Html(std::string_view text) {
  return TPageTemplate::Escape(text, TValueContext::Html);
}

// Text inside an XML element: "&", "<" and ">" escaped. The values come URL-encoded or
// checked (address, port, digits), so no "--" can end the comment around the block.
std::string XmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string HiddenInput(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + Html(value) + "\" />";
}

}  // namespace

TGatewayParams ParseGatewayParams(std::string_view rawBody, std::string_view rawQuery) {
  TGatewayParams p;
  const std::string body = Trim(rawBody) + "&";
  const std::string query = Trim(rawQuery) + "&";
  ReadParam("USERID", body, p.UserId);
  ReadParam("CODE", body, p.Code);
  ReadParam("PASSWORD", body, p.Password);
  p.Password = UpperCase(p.Password);
  ReadParam("challenge", body, p.Challenge);
  ReadParam("CHAPRESPONSE", body, p.ChapResponse);
  ReadParam("ButtonClicked", body, p.ButtonClicked);
  ReadParam("res", body, p.Res);
  ReadParam("uamip", body, p.UamIp);
  ReadParam("uamport", body, p.UamPort);
  ReadParam("userurl", body, p.UserUrl);
  ReadParam("chap-id", body, p.ChapId);
  ReadParam("nasid", body, p.NasId);
  ReadParam("AutoLogin", body, p.AutoLogin);
  ReadParam("mac", body, p.Mac);
  for (auto [name, value] : {std::pair<const char*, std::string*>{"res", &p.Res},
                             {"error", &p.Error},
                             {"nasid", &p.NasId},
                             {"mac", &p.Mac},
                             {"challenge", &p.Challenge},
                             {"uamip", &p.UamIp},
                             {"uamport", &p.UamPort},
                             {"userurl", &p.UserUrl},
                             {"reply", &p.Reply},
                             {"uid", &p.Uid},
                             {"chap-id", &p.ChapId}})
    ReadParam(name, query, *value);
  p.HasChallenge = HasPortalParam("challenge", body) || HasPortalParam("challenge", query);
  return p;
}

std::string GatewayLoginName(const TGatewayParams& p) {
  return p.Code.empty() ? p.UserId : "PREPAIDTICKET" + p.Code;
}

std::string UamChapResponse(const std::string& challenge, const std::string& password,
                            const std::string& secret) {
  std::vector<uint8_t> bytes = ChallengeBytes(challenge);
  TMD5Context inner;
  if (!bytes.empty()) inner.Update(bytes.data(), bytes.size());
  inner.Update(secret);
  const TMD5Digest newChallenge = inner.Final();
  TMD5Context outer;
  const uint8_t id = 0;
  outer.Update(&id, 1);
  outer.Update(password);
  outer.Update(newChallenge.data(), newChallenge.size());
  return MD5DigestToHex(outer.Final());
}

std::optional<std::string> BuildUamLogonPage(const TGatewayParams& p, const std::string& secret,
                                             const std::string& schemaLocation) {
  if (!ParseIPv4(p.UamIp) || !IsPort(p.UamPort)) return std::nullopt;
  const std::string gateway = "http://" + Trim(p.UamIp) + ":" + p.UamPort + "/logon?username=";
  const std::string login = URLEncode(GatewayLoginName(p), false);
  const std::string response = UamChapResponse(p.Challenge, p.Password, secret);
  const std::string refresh =
      gateway + login + "&response=" + response + "&userurl=" + URLEncode(p.UserUrl, false);
  const std::string results = gateway + login + "&password=" + response;
  std::string page =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><html><head>"
      "<title>Login</title>";
  page += kCR;
  page += "<meta http-equiv=\"Cache-control\" content=\"no-cache\">";
  page += kCR;
  page += "<meta http-equiv=\"Pragma\" content=\"no-cache\">";
  page += kCR;
  page += " <meta http-equiv=\"refresh\" content=\"0;url=" + Html(refresh) + "\"> </head>";
  page += kCR;
  page += " <body>";
  page += kCR;
  page += " <BR><h1 style=\"text-align: center;\">Please wait...</h1></body>";
  page += kCR;
  page += "<!--";
  page += kCR;
  for (const std::string& line : {
           std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
           "<WISPAccessGatewayParam xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"" +
               XmlText(ReplaceAllStr("--", "%2D%2D", schemaLocation)) + "\">",
           std::string("<AuthenticationReply>"),
           std::string("<MessageType>120</MessageType>"),
           std::string("<ResponseCode>201</ResponseCode>"),
           std::string("<LoginResultsURL>"),
           XmlText(results) + "</LoginResultsURL>",
           std::string("</AuthenticationReply> </WISPAccessGatewayParam>"),
       }) {
    page += line;
    page += kCR;
  }
  page += "-->";
  page += kCR;
  page += "</html>";
  return page;
}

std::optional<std::string> BuildRouterLoginForm(const TGatewayParams& p) {
  if (!ParseIPv4(p.UamIp)) return std::nullopt;
  return "<html><head></head><body><form name=\"sendin\" action=\"http://" + Trim(p.UamIp) +
         "/login\" method=\"post\">" + HiddenInput("username", GatewayLoginName(p)) +
         HiddenInput("password", p.ChapResponse) +
         "</form><script language=\"JavaScript\">         document.sendin.submit();"
         "</script></body></html>";
}

std::string LocationDisabledPage(const std::string& text) {
  return "<html><body><h1><br><center>" + Html(text) + "</center></h1></body></html>";
}

// ---- The login page's way for customers of outside access gateways ----
// (TWebEngine's part: it uses the login form and the answer pages of the engine.)

namespace {

constexpr int32_t kGatewayLoginStyle = 1;
constexpr int32_t kGatewayFailureStyle = 2;
constexpr int32_t kRouterPostsForm = 2;

}  // namespace

std::string TWebEngine::GatewayLogin(const TPortalRequest& r, const TPortalAcceptance&) {
  const TGatewayParams p = ParseGatewayParams(r.PostBody, r.Query());
  std::optional<TPortalSessions::TGatewayLocation> location;
  if (sessions_) location = sessions_->GatewayLocation(p.NasId);
  if (!p.NasId.empty()) {
    if (!location) return AccessDeniedPage(r.ClientAddress, p.NasId);
    if (!location->Enabled) return LocationDisabledPage(Tr(1133));
  }
  return GatewayLoginFlow(p, r, location);
}

std::string TWebEngine::GatewayLoginFlow(
    const TGatewayParams& p, const TPortalRequest& r,
    const std::optional<TPortalSessions::TGatewayLocation>& location) {
  if (!p.ButtonClicked.empty()) return GatewayAnswerPage(p, r, location);
  const std::string res = LowerCase(p.Res);
  if (res == "success") return GatewaySuccessPage(p, r);
  if (res == "logoff") return LoggedOutPage();
  if (res == "failed" || res == "already" || !p.Error.empty()) return GatewayFailurePage(p);
  if (p.HasChallenge) return GatewayLoginForm(p);
  return RedirectPage(r, p.NasId);
}

// The submitted form goes back to the location's own router only: the page carries the
// login and what stands for the password, so a link naming another address would hand them
// to whoever is there.
std::string TWebEngine::GatewayAnswerPage(
    const TGatewayParams& p, const TPortalRequest& r,
    const std::optional<TPortalSessions::TGatewayLocation>& location) {
  // Without a location the kind of router is unknown: nothing is sent anywhere.
  if (!location || !sessions_) return AccessDeniedPage(r.ClientAddress, p.NasId);
  if (!IsRouterOf(*location, p.UamIp)) {
    gatewayRefusals_.Note(
        "Outside-gateway login refused for " + location->NasId,
        "Outside-gateway login from " + r.ClientAddress + " refused: uamip \"" +
            p.UamIp.substr(0, 64) + "\" is not the router of location \"" + location->NasId +
            "\" (" +
            (location->RouterAddresses.empty() ? std::string("it has no address")
                                               : location->RouterAddresses.front()) +
            ")");
    return AccessDeniedPage(r.ClientAddress, p.NasId);
  }
  const bool uam = location->DeviceType != kRouterPostsForm;
  std::optional<std::string> page =
      uam ? BuildUamLogonPage(p, ServerConfig->RadiusSharedSecret,
                              ServerConfig->WebServer.GatewaySchemaLocation)
          : BuildRouterLoginForm(p);
  if (!page) return AccessDeniedPage(r.ClientAddress, p.NasId);
  // The CHAP response is made from the typed password without knowing whether it is right:
  // each one counts as a failed try, so that the page cannot test guesses unbounded. (The
  // router's form only carries the digest the browser made; the router asks this server.)
  if (uam && !sessions_->CountLoginTry(r.ClientAddress, p.Code.empty() ? p.UserId : p.Code,
                                       !p.Code.empty()))
    return BuildLoginKoPage(p.Code.empty() ? p.UserId : std::string(), Tr(149),
                            kGatewayFailureStyle);
  // A form the page sent by itself: the next one for that device is not filled again.
  if (LowerCase(p.AutoLogin) == "true" && !p.Mac.empty())
    sessions_->DisableAutoLogin(UpperCase(p.Mac));
  return *page;
}

bool TWebEngine::IsRouterOf(const TPortalSessions::TGatewayLocation& location,
                            const std::string& uamIp) {
  const auto asked = ParseIPv4(uamIp);
  if (!asked) return false;
  for (const std::string& address : location.RouterAddresses)
    if (ParseIPv4(address) == asked) return true;
  return false;
}

std::string TWebEngine::GatewayLoginForm(const TGatewayParams& p) {
  TPageTemplate page = BuildLoginForm(false);
  FillGatewayFields(page, p);
  FillAutoLoginValues(page, p.Mac, p.UserUrl);
  page.Set("POSTLOGINPAGE", "login.htm");
  page.Set("IDUSRVALUE", "");
  SetRegistrationSwitches(page);
  ApplyPageStyles(page, kGatewayLoginStyle);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

// The gateway's values go back with the form, as the gateway sent them.
void TWebEngine::FillGatewayFields(TPageTemplate& page, const TGatewayParams& p) {
  page.Set("nasid", p.NasId);
  page.Set("uamip", p.UamIp);
  page.Set("uamport", p.UamPort);
  page.Set("userurl", p.UserUrl);
  page.Set("challenge", p.Challenge);
  page.Set("chapid", p.ChapId);  // placeholder names have no "-"
  page.Set("macaddress", p.Mac);
}

// The gateway logged the customer in: his page, found as a "Username=" request from this
// client is (the session must be the one the gateway gave this address).
std::string TWebEngine::GatewaySuccessPage(const TGatewayParams& p, const TPortalRequest& r) {
  std::string uid = p.Uid;
  StripPrepaidTicketPrefix(uid);
  TPortalRequest ok = r;
  ok.PortalUri = "/loginok.htm?username=" + LowerCase(URLEncode(uid, false));
  ok.PostBody.clear();
  const TPortalAdmission admission(sessions_.get(), network_.get());
  const TPortalAcceptance client =
      admission.Admit(ok.ClientAddress, ok.Query(), TPortalClients::kSessionHolders);
  // The client holds the session the gateway opened: his tries there are no guesses.
  if (client.SessionIndex >= 0 && !client.Preview)
    sessions_->LoginPassed(ok.ClientAddress, uid, uid != p.Uid);
  return LoginOkPage(ok, client);
}

std::string TWebEngine::LoggedOutPage() {
  TPageTemplate page(templates_, "Logout.htm");
  page.Set("Message", "Logged out<BR>", TValueContext::Markup);
  page.Set("Redirect", "", TValueContext::Markup);
  page.Set("TITLE", Tr(1234));
  ApplyPageStyles(page, kGatewayLoginStyle);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

std::string TWebEngine::GatewayFailurePage(const TGatewayParams& p) {
  std::string message = p.Reply.empty() ? p.Error : p.Reply;
  try {
    message = UrlDecode(message);  // the gateway encodes its reply once more
  } catch (const EUrlDecodeError&) {
    // A reply with a bare "%" is shown as it came.
  }
  std::string login;
  const size_t hash = message.find('#');
  if (hash != std::string::npos) {
    login = message.substr(0, hash);
    message = message.substr(hash + 1);
  }
  return BuildLoginKoPage(login, message, kGatewayFailureStyle);
}

}  // namespace qw
