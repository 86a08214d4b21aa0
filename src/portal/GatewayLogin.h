#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qw {

// What an outside access gateway (UAM, or a router's login form) and the login form that
// carries its values back send to the login page. Every value is decoded once; empty when
// absent.
struct TGatewayParams {
  std::string UserId;
  std::string Code;      // a prepaid ticket code
  std::string Password;  // upper-cased: the password digest the form sends
  std::string ChapResponse;
  std::string ButtonClicked;  // set when the customer submitted the form
  std::string AutoLogin;
  std::string Res;    // the gateway's outcome: success, logoff, failed, already, notyet
  std::string Error;  // query only
  std::string Reply;  // query only; decoded once more by the failure page
  std::string Uid;    // query only
  std::string Challenge;
  std::string ChapId;
  std::string UamIp;
  std::string UamPort;
  std::string UserUrl;
  std::string NasId;
  std::string Mac;
  bool HasChallenge = false;  // body or query carries a "challenge" parameter
};

// Reads the body's parameters, then the query's; a parameter the query carries replaces
// the body's ("error", "reply" and "uid" come from the query alone). Names are matched
// whole, between "&"s, so a value cannot bring in another parameter; a value with a bad
// "%" escape counts as absent.
TGatewayParams ParseGatewayParams(std::string_view body, std::string_view query);

// The name the gateway is to log in: "PREPAIDTICKET" + the ticket code when one was typed.
std::string GatewayLoginName(const TGatewayParams& p);

// The CHAP response (32 upper-case hexadecimal digits) a UAM gateway expects: MD5 of the
// identifier 0, the password and MD5 of the challenge's 16 bytes followed by the shared
// secret. A challenge shorter than 32 digits (or not hexadecimal) counts as empty.
std::string UamChapResponse(const std::string& challenge, const std::string& password,
                            const std::string& secret);

// The page that sends the browser to a UAM gateway's logon address with the CHAP
// response, with the WISPr reply block in a comment. nullopt when "uamip" is no IPv4
// address or "uamport" no port: the page would send the credentials elsewhere.
std::optional<std::string> BuildUamLogonPage(const TGatewayParams& p, const std::string& secret,
                                             const std::string& schemaLocation);

// The form a router of type 2 gets, posted by itself to the router's /login. nullopt
// when "uamip" is no IPv4 address.
std::optional<std::string> BuildRouterLoginForm(const TGatewayParams& p);

// The page of a location that may not be used: the text, escaped, as a heading.
std::string LocationDisabledPage(const std::string& text);

}  // namespace qw
