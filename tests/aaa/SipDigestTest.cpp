#include "aaa/SipDigest.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qw {
namespace {

// The example of RFC 2617 §3.5 (password "Circle Of Life", method GET).
const std::string kRfc2617 =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Parsed from a heap buffer of exactly its size, so a read past the end is caught.
TSipDigestParse ParseAtEnd(std::string_view text) {
  std::unique_ptr<char[]> buffer(new char[text.size() + (text.empty() ? 1 : 0)]);
  std::copy(text.begin(), text.end(), buffer.get());
  return ParseSipDigest(std::string_view(buffer.get(), text.size()));
}

TSipDigestParams Parsed(std::string_view text) {
  TSipDigestParse p = ParseSipDigest(text);
  if (p.Refusal != TSipDigestRefusal::kNone) throw std::logic_error(std::string(text));
  return p.Params;
}

TEST(SipDigest, Rfc2617Example) {
  TSipDigestParams c = Parsed(kRfc2617);
  EXPECT_EQ(c.Get("username"), "Mufasa");
  EXPECT_EQ(c.Get("QOP"), "auth");
  TSipDigestResponse r = ComputeSipDigestResponse(c, "GET", "Circle Of Life");
  ASSERT_EQ(r.Refusal, TSipDigestRefusal::kNone);
  EXPECT_EQ(r.Response, "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(CheckSipDigestResponse(c, "GET", "Circle Of Life"), TSipDigestRefusal::kNone);
  EXPECT_EQ(CheckSipDigestResponse(c, "GET", "Circle of Life"), TSipDigestRefusal::kWrongResponse);
  EXPECT_EQ(CheckSipDigestResponse(c, "POST", "Circle Of Life"), TSipDigestRefusal::kWrongResponse);
  // Hexadecimal digits compare without regard to case.
  c.Set("response", "6629FAE49393A05397450978507C4EF1", true);
  EXPECT_EQ(CheckSipDigestResponse(c, "GET", "Circle Of Life"), TSipDigestRefusal::kNone);
}

TEST(SipDigest, WithoutQop) {
  // RFC 2069 form: MD5(HA1:nonce:HA2), figured independently.
  TSipDigestParams c = Parsed(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
      "response=\"670fd8c2df070c60b045671b8b24ff02\"");
  EXPECT_EQ(ComputeSipDigestResponse(c, "GET", "Circle Of Life").Response,
            "670fd8c2df070c60b045671b8b24ff02");
  EXPECT_EQ(CheckSipDigestResponse(c, "GET", "Circle Of Life"), TSipDigestRefusal::kNone);
  TSipDigestParams reg = Parsed(
      "Digest username=\"phone7\",realm=\"quaywise\",nonce=\"4f2a\",uri=\"sip:10.0.0.1\","
      "response=\"23cdb4186064a335cb5afb23e0c72e1c\",algorithm=md5");
  EXPECT_EQ(CheckSipDigestResponse(reg, "REGISTER", "secret"), TSipDigestRefusal::kNone);
}

TEST(SipDigest, RefusalsNameTheirReason) {
  struct Row {
    const char* name;
    std::string credentials;
    TSipDigestRefusal refusal;
  };
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kRfc2617;
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error(std::string(from));
    return text.replace(at, from.size(), to);
  };
  const std::vector<Row> rows = {
      {"MD5-sess", with("qop=auth", "algorithm=MD5-sess, qop=auth"),
       TSipDigestRefusal::kUnsupportedAlgorithm},
      {"SHA-256", with("qop=auth", "algorithm=SHA-256, qop=auth"),
       TSipDigestRefusal::kUnsupportedAlgorithm},
      {"auth-int", with("qop=auth", "qop=auth-int"), TSipDigestRefusal::kUnsupportedQop},
      {"no cnonce", with("cnonce=\"0a4f113b\", ", ""), TSipDigestRefusal::kQopWithoutCnonce},
      {"no nc", with("nc=00000001, ", ""), TSipDigestRefusal::kQopWithoutCnonce},
      {"no nonce", with("nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", ", ""),
       TSipDigestRefusal::kMissingParameter},
      {"no uri", with("uri=\"/dir/index.html\", ", ""), TSipDigestRefusal::kMissingParameter},
      {"no response", with("response=\"6629fae49393a05397450978507c4ef1\", ", ""),
       TSipDigestRefusal::kMissingParameter},
      {"short response", with("6629fae4", ""), TSipDigestRefusal::kMalformedResponse},
      {"response not hex", with("6629fae4", "6629fae!"), TSipDigestRefusal::kMalformedResponse},
      {"other realm", with("testrealm@", "otherrealm@"), TSipDigestRefusal::kWrongResponse},
      {"other user", with("Mufasa", "Simba"), TSipDigestRefusal::kWrongResponse},
      {"other nonce", with("dcd98b71", "dcd98b72"), TSipDigestRefusal::kWrongResponse},
  };
  for (const Row& row : rows) {
    TSipDigestParse p = ParseSipDigest(row.credentials);
    ASSERT_EQ(p.Refusal, TSipDigestRefusal::kNone) << row.name;
    EXPECT_EQ(CheckSipDigestResponse(p.Params, "GET", "Circle Of Life"), row.refusal)
        << row.name << ": " << SipDigestRefusalText(row.refusal);
    EXPECT_STRNE(SipDigestRefusalText(row.refusal), "unknown");
  }
}

TEST(SipDigest, ParsingTable) {
  struct Row {
    const char* text;
    TSipDigestRefusal refusal;
    const char* realm;  // when parsed
  };
  const Row rows[] = {
      {"Digest realm=\"a\\\"b\\\\c\", nonce=\"x,y\"", TSipDigestRefusal::kNone, "a\"b\\c"},
      {"digest  realm = \"r\" ,uri=\"sip:x\"", TSipDigestRefusal::kNone, "r"},
      {"DIGEST realm=r", TSipDigestRefusal::kNone, "r"},
      {"Digest ,, realm=\"r\",", TSipDigestRefusal::kNone, "r"},
      {"Digest realm=\"\"", TSipDigestRefusal::kNone, ""},
      {"Digest", TSipDigestRefusal::kNone, ""},
      {"Basic QWxhZGRpbjpvcGVu", TSipDigestRefusal::kNotDigest, ""},
      {"Digestive realm=r", TSipDigestRefusal::kNotDigest, ""},
      {"Digest,realm=r", TSipDigestRefusal::kNotDigest, ""},
      {"", TSipDigestRefusal::kNotDigest, ""},
      {"Digest realm", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest realm=", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest =r", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest realm=r nonce=n", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest realm=\"r\"x", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest realm=r\"x\"", TSipDigestRefusal::kBadSyntax, ""},
      {"Digest realm=\"abc", TSipDigestRefusal::kUnclosedQuote, ""},
      {"Digest realm=\"abc\\\"", TSipDigestRefusal::kUnclosedQuote, ""},
      {"Digest realm=\"abc\\", TSipDigestRefusal::kUnclosedQuote, ""},
      {"Digest realm=a, REALM=b", TSipDigestRefusal::kRepeatedParameter, ""},
  };
  for (const Row& row : rows) {
    TSipDigestParse p = ParseAtEnd(row.text);
    EXPECT_EQ(p.Refusal, row.refusal) << row.text << ": " << SipDigestRefusalText(p.Refusal)
                                      << " instead of " << SipDigestRefusalText(row.refusal);
    if (p.Refusal != TSipDigestRefusal::kNone) {
      EXPECT_TRUE(p.Params.Items().empty());
      continue;
    }
    EXPECT_EQ(p.Params.Get("realm"), row.realm) << row.text;
    // Written and read again, the parameters are the same.
    TSipDigestParse again = ParseSipDigest(p.Params.ToText());
    ASSERT_EQ(again.Refusal, TSipDigestRefusal::kNone) << p.Params.ToText();
    EXPECT_EQ(again.Params.ToText(), p.Params.ToText());
  }
}

TEST(SipDigest, ChallengeText) {
  EXPECT_EQ(MakeSipDigestChallenge("quaywise", "n1", "", true, false).ToText(),
            "Digest realm=\"quaywise\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"");
  EXPECT_EQ(MakeSipDigestChallenge("a \"b\"", "n2", "op", false, true).ToText(),
            "Digest realm=\"a \\\"b\\\"\", nonce=\"n2\", opaque=\"op\", algorithm=MD5, stale=true");
  TSipDigestParams c = Parsed(MakeSipDigestChallenge("a \"b\"", "n2", "", false, false).ToText());
  EXPECT_EQ(c.Get("realm"), "a \"b\"");
  EXPECT_THROW(MakeSipDigestChallenge("a\r\nX: y", "n", "", true, false), std::invalid_argument);
  TSipDigestParams p;
  EXPECT_THROW(p.Set("nc", "0 1", false), std::invalid_argument);
  EXPECT_THROW(p.Set("bad name", "x", true), std::invalid_argument);
}

TEST(SipDigest, SigningForAnotherAccount) {
  // A phone answered a carrier's challenge with its own account; the server signs again
  // with the carrier's, keeping the carrier's nonce, the phone's cnonce and the rest.
  TSipDigestParams phone = Parsed(
      "Digest username=\"phone7\", realm=\"carrier.example\", nonce=\"c4rr13r\", "
      "uri=\"sip:0039061234567@carrier.example\", qop=auth, nc=00000002, cnonce=\"ph0ne\", "
      "response=\"00000000000000000000000000000000\", opaque=\"abc\", algorithm=MD5");
  TSipDigestParams signed_ = phone;
  ASSERT_EQ(SignSipDigest(signed_, "acct-55", "INVITE", "carrier-pass"), TSipDigestRefusal::kNone);
  EXPECT_EQ(signed_.Get("username"), "acct-55");
  EXPECT_EQ(CheckSipDigestResponse(signed_, "INVITE", "carrier-pass"), TSipDigestRefusal::kNone);
  EXPECT_EQ(CheckSipDigestResponse(signed_, "INVITE", "phone-pass"),
            TSipDigestRefusal::kWrongResponse);
  for (const char* kept : {"realm", "nonce", "uri", "qop", "nc", "cnonce", "opaque", "algorithm"}) {
    EXPECT_EQ(signed_.Get(kept), phone.Get(kept)) << kept;
  }
  EXPECT_EQ(signed_.Items().size(), phone.Items().size());
  TSipDigestParse back = ParseSipDigest(signed_.ToText());
  ASSERT_EQ(back.Refusal, TSipDigestRefusal::kNone);
  EXPECT_EQ(CheckSipDigestResponse(back.Params, "INVITE", "carrier-pass"),
            TSipDigestRefusal::kNone);

  // Credentials that cannot be signed are left as they were.
  TSipDigestParams sha = Parsed(
      "Digest username=\"p\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", "
      "algorithm=SHA-256");
  std::string before = sha.ToText();
  EXPECT_EQ(SignSipDigest(sha, "acct", "INVITE", "pw"), TSipDigestRefusal::kUnsupportedAlgorithm);
  EXPECT_EQ(sha.ToText(), before);
}

}  // namespace
}  // namespace qw
