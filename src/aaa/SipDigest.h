#pragma once

// Digest authentication as SIP uses it (RFC 2617, RFC 3261 §22.4), with MD5 only.
//
//   value      = "Digest" 1*blank param *( "," param )   Authorization, Proxy-Authorization,
//                                                         WWW-Authenticate, Proxy-Authenticate
//   param      = name [blanks] "=" [blanks] ( token / quoted-string )
//   quoted     = '"' *( byte other than '"' and "\" / "\" byte ) '"'
//
//   HA1        = MD5( username ":" realm ":" password )
//   HA2        = MD5( method ":" uri )
//   response   = MD5( HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2 )   with qop "auth"
//              = MD5( HA1 ":" nonce ":" HA2 )                              without qop
//   every MD5 written as 32 lower-case hexadecimal digits
//
// Refused, each with its reason: algorithms other than MD5 (MD5-sess, SHA-256, ...) and
// qop "auth-int". The parser never throws; it reads the value as the message's accessor
// gives it (folds already joined). Parameter names match without regard to case, values
// are compared as written. Pure functions: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Why credentials or a challenge were refused; the log and the tests share these names.
enum class TSipDigestRefusal {
  kNone,
  kNotDigest,
  kBadSyntax,
  kUnclosedQuote,
  kRepeatedParameter,
  kMissingParameter,
  kUnsupportedAlgorithm,
  kUnsupportedQop,
  kQopWithoutCnonce,
  kMalformedResponse,
  kWrongResponse,
};
const char* SipDigestRefusalText(TSipDigestRefusal refusal);

// The parameters of one Digest header, in order, each as written.
class TSipDigestParams {
 public:
  struct TParam {
    std::string Name;
    std::string Value;  // without its quotes, escapes resolved
    bool Quoted = false;
  };

  bool Has(std::string_view name) const;
  // The value, or empty when absent.
  std::string Get(std::string_view name) const;
  // Replaces the value of that name (in its place) or adds it at the end. An unquoted
  // value must be a token; throws std::invalid_argument otherwise, or when either holds a
  // control byte.
  void Set(std::string_view name, std::string_view value, bool quoted);
  const std::vector<TParam>& Items() const { return items_; }
  // "Digest name=value, name=\"value\", ..." with the quoting each parameter had.
  std::string ToText() const;

 private:
  friend struct TSipDigestReader;
  std::vector<TParam> items_;
};

struct TSipDigestParse {
  TSipDigestRefusal Refusal = TSipDigestRefusal::kNone;
  TSipDigestParams Params;  // when Refusal is kNone
};
TSipDigestParse ParseSipDigest(std::string_view value);

// A challenge: realm, nonce, opaque (when not empty), "algorithm=MD5", qop "auth" when
// asked for, and "stale=true" when the nonce was late (RFC 2617 §3.2.1).
TSipDigestParams MakeSipDigestChallenge(std::string_view realm, std::string_view nonce,
                                        std::string_view opaque, bool qopAuth, bool stale);

struct TSipDigestResponse {
  TSipDigestRefusal Refusal = TSipDigestRefusal::kNone;
  std::string Response;  // 32 lower-case hexadecimal digits
};
// The response for credentials' username, realm, nonce, uri, qop, nc, cnonce and algorithm,
// with method and password.
TSipDigestResponse ComputeSipDigestResponse(const TSipDigestParams& credentials,
                                            std::string_view method, std::string_view password);
// kNone when credentials' response is the one password gives (compared in constant time).
TSipDigestRefusal CheckSipDigestResponse(const TSipDigestParams& credentials,
                                         std::string_view method, std::string_view password);
// Signs credentials anew for another account: username becomes username and response the
// one password gives; every other parameter stays. On a refusal credentials are left as
// they were. Throws std::invalid_argument when username holds a control byte.
TSipDigestRefusal SignSipDigest(TSipDigestParams& credentials, std::string_view username,
                                std::string_view method, std::string_view password);

}  // namespace qw
