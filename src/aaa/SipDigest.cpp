#include "aaa/SipDigest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "CommonQuaywise/Md5.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

using ascii::ToLower;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoreCase(a, b);
}

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}

bool IsTokenChar(char c) {
  return ascii::IsAlnum(c) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 32 && c != '\t') || u == 127;
}

// An unquoted value: token bytes and the few others that servers send bare (a URI's "/",
// ":" or "@", a base64 "=").
bool IsBareValueChar(char c) {
  return IsTokenChar(c) || std::string_view("/:@=?&[]").find(c) != std::string_view::npos;
}

std::string LowerHex(const TMD5Digest& digest) {
  std::string hex = MD5DigestToHex(digest);
  std::transform(hex.begin(), hex.end(), hex.begin(), ToLower);
  return hex;
}

std::string HexMd5(std::string_view text) {
  return LowerHex(MD5OfString(text));
}

bool IsLowerHex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

const char* SipDigestRefusalText(TSipDigestRefusal refusal) {
  switch (refusal) {
    case TSipDigestRefusal::kNone:
      return "accepted";
    case TSipDigestRefusal::kNotDigest:
      return "scheme is not Digest";
    case TSipDigestRefusal::kBadSyntax:
      return "parameter is not name=value";
    case TSipDigestRefusal::kUnclosedQuote:
      return "unclosed quoted string";
    case TSipDigestRefusal::kRepeatedParameter:
      return "parameter given twice";
    case TSipDigestRefusal::kMissingParameter:
      return "username, realm, nonce, uri or response missing";
    case TSipDigestRefusal::kUnsupportedAlgorithm:
      return "algorithm other than MD5";
    case TSipDigestRefusal::kUnsupportedQop:
      return "qop other than auth";
    case TSipDigestRefusal::kQopWithoutCnonce:
      return "qop without cnonce or nc";
    case TSipDigestRefusal::kMalformedResponse:
      return "response is not 32 hexadecimal digits";
    case TSipDigestRefusal::kWrongResponse:
      return "wrong response";
  }
  return "unknown";
}

// ---------------------------------------------------------------- parameters

bool TSipDigestParams::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const TParam& p) { return EqualNoCase(p.Name, name); });
}

std::string TSipDigestParams::Get(std::string_view name) const {
  for (const TParam& p : items_) {
    if (EqualNoCase(p.Name, name)) return p.Value;
  }
  return "";
}

void TSipDigestParams::Set(std::string_view name, std::string_view value, bool quoted) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    throw std::invalid_argument("digest parameter name is not a token");
  }
  if (std::any_of(value.begin(), value.end(), IsControl)) {
    throw std::invalid_argument("digest parameter value holds a control byte");
  }
  if (!quoted && (value.empty() || !std::all_of(value.begin(), value.end(), IsBareValueChar))) {
    throw std::invalid_argument("unquoted digest parameter value is not a token");
  }
  for (TParam& p : items_) {
    if (EqualNoCase(p.Name, name)) {
      p.Value = value;
      p.Quoted = quoted;
      return;
    }
  }
  items_.push_back({std::string(name), std::string(value), quoted});
}

std::string TSipDigestParams::ToText() const {
  std::string out = "Digest";
  const char* separator = " ";
  for (const TParam& p : items_) {
    out += separator;
    separator = ", ";
    out += p.Name + '=';
    if (!p.Quoted) {
      out += p.Value;
      continue;
    }
    out += '"';
    for (char c : p.Value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---------------------------------------------------------------- the reader

struct TSipDigestReader {
  static TSipDigestParse Read(std::string_view text);
};

TSipDigestParse TSipDigestReader::Read(std::string_view text) {
  TSipDigestParse result;
  auto fail = [&](TSipDigestRefusal refusal) {
    result.Refusal = refusal;
    result.Params = TSipDigestParams();
    return std::move(result);
  };
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && IsWsp(text[i])) ++i;
  };
  skipBlanks();
  size_t schemeStart = i;
  while (i < text.size() && IsTokenChar(text[i])) ++i;
  if (!EqualNoCase(text.substr(schemeStart, i - schemeStart), "Digest")) {
    return fail(TSipDigestRefusal::kNotDigest);
  }
  if (i < text.size() && !IsWsp(text[i])) return fail(TSipDigestRefusal::kNotDigest);
  result.Params.items_.clear();
  while (true) {
    // Empty list elements are allowed (RFC 2616 §2.1 "#rule").
    skipBlanks();
    while (i < text.size() && text[i] == ',') {
      ++i;
      skipBlanks();
    }
    if (i == text.size()) break;
    size_t nameStart = i;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    std::string_view name = text.substr(nameStart, i - nameStart);
    skipBlanks();
    if (name.empty() || i == text.size() || text[i] != '=') {
      return fail(TSipDigestRefusal::kBadSyntax);
    }
    ++i;
    skipBlanks();
    TSipDigestParams::TParam param{std::string(name), "", false};
    if (i < text.size() && text[i] == '"') {
      param.Quoted = true;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          param.Value += text[++i];
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          param.Value += text[i];
        }
      }
      if (!closed) return fail(TSipDigestRefusal::kUnclosedQuote);
    } else {
      size_t valueStart = i;
      while (i < text.size() && IsBareValueChar(text[i])) ++i;
      if (i == valueStart) return fail(TSipDigestRefusal::kBadSyntax);
      param.Value = text.substr(valueStart, i - valueStart);
    }
    if (result.Params.Has(param.Name)) return fail(TSipDigestRefusal::kRepeatedParameter);
    result.Params.items_.push_back(std::move(param));
    skipBlanks();
    if (i < text.size() && text[i] != ',') return fail(TSipDigestRefusal::kBadSyntax);
  }
  return result;
}

TSipDigestParse ParseSipDigest(std::string_view value) {
  return TSipDigestReader::Read(value);
}

TSipDigestParams MakeSipDigestChallenge(std::string_view realm, std::string_view nonce,
                                        std::string_view opaque, bool qopAuth, bool stale) {
  TSipDigestParams challenge;
  challenge.Set("realm", realm, true);
  challenge.Set("nonce", nonce, true);
  if (!opaque.empty()) challenge.Set("opaque", opaque, true);
  challenge.Set("algorithm", "MD5", false);
  if (qopAuth) challenge.Set("qop", "auth", true);
  if (stale) challenge.Set("stale", "true", false);
  return challenge;
}

// ---------------------------------------------------------------- responses

TSipDigestResponse ComputeSipDigestResponse(const TSipDigestParams& c, std::string_view method,
                                            std::string_view password) {
  TSipDigestResponse result;
  for (const char* name : {"username", "realm", "nonce", "uri"}) {
    if (!c.Has(name)) {
      result.Refusal = TSipDigestRefusal::kMissingParameter;
      return result;
    }
  }
  if (c.Has("algorithm") && !EqualNoCase(c.Get("algorithm"), "MD5")) {
    result.Refusal = TSipDigestRefusal::kUnsupportedAlgorithm;
    return result;
  }
  std::string qop = c.Get("qop");
  if (c.Has("qop") && !EqualNoCase(qop, "auth")) {
    result.Refusal = TSipDigestRefusal::kUnsupportedQop;
    return result;
  }
  if (c.Has("qop") && (!c.Has("cnonce") || !c.Has("nc"))) {
    result.Refusal = TSipDigestRefusal::kQopWithoutCnonce;
    return result;
  }
  std::string ha1 = HexMd5(c.Get("username") + ':' + c.Get("realm") + ':' + std::string(password));
  std::string ha2 = HexMd5(std::string(method) + ':' + c.Get("uri"));
  std::string text = ha1 + ':' + c.Get("nonce") + ':';
  if (c.Has("qop")) text += c.Get("nc") + ':' + c.Get("cnonce") + ':' + qop + ':';
  result.Response = HexMd5(text + ha2);
  return result;
}

TSipDigestRefusal CheckSipDigestResponse(const TSipDigestParams& credentials,
                                         std::string_view method, std::string_view password) {
  if (!credentials.Has("response")) return TSipDigestRefusal::kMissingParameter;
  std::string given = credentials.Get("response");
  std::transform(given.begin(), given.end(), given.begin(), ToLower);
  if (!IsLowerHex32(given)) return TSipDigestRefusal::kMalformedResponse;
  TSipDigestResponse expected = ComputeSipDigestResponse(credentials, method, password);
  if (expected.Refusal != TSipDigestRefusal::kNone) return expected.Refusal;
  if (CRYPTO_memcmp(given.data(), expected.Response.data(), 32) != 0) {
    return TSipDigestRefusal::kWrongResponse;
  }
  return TSipDigestRefusal::kNone;
}

TSipDigestRefusal SignSipDigest(TSipDigestParams& credentials, std::string_view username,
                                std::string_view method, std::string_view password) {
  TSipDigestParams signed_ = credentials;
  signed_.Set("username", username, true);
  TSipDigestResponse r = ComputeSipDigestResponse(signed_, method, password);
  if (r.Refusal != TSipDigestRefusal::kNone) return r.Refusal;
  signed_.Set("response", r.Response, true);
  credentials = std::move(signed_);
  return TSipDigestRefusal::kNone;
}

}  // namespace qw
