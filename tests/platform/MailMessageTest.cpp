#include "platform/MailMessage.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/Cp1252Text.h"

namespace qw {
namespace {

std::string Base64Decode(std::string_view text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    auto v = digits.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  return lines;
}

TEST(MailMessage, OneMailboxOrAReason) {
  struct Case {
    std::string text;
    std::string name;  // expected; "!" when refused
    std::string address;
  } cases[] = {
      {"anna@example.org", "", "anna@example.org"},
      {"  anna@example.org\t", "", "anna@example.org"},
      {"Mario Rossi <mario.rossi@mail.example.it>", "Mario Rossi", "mario.rossi@mail.example.it"},
      {"\"Rossi, Mario\" <m+shop@example.it>", "Rossi, Mario", "m+shop@example.it"},
      {"Caff\xE8 Rossi <bar@example.it>", "Caff\xE8 Rossi", "bar@example.it"},
      {"<only@example.org>", "", "only@example.org"},
      {"user@localhost", "", "user@localhost"},
      {"a@b.c d@e.f", "!", ""},  // two addresses without a separator
      {"x <a@example.org> <b@example.org>", "!", ""},
      {"<a@example.org> trailing", "!", ""},
      {"Bad, Name <a@example.org>", "!", ""},  // (as one item: the comma needs quotes)
      {"plain", "!", ""},
      {"@example.org", "!", ""},
      {"anna@", "!", ""},
      {"an..na@example.org", "!", ""},
      {".anna@example.org", "!", ""},
      {"anna@example..org", "!", ""},
      {"anna@-example.org", "!", ""},
      {"anna@exa_mple.org", "!", ""},
      {"\xE0nna@example.org", "!", ""},  // not ASCII
      {"anna@example.org\r\nBcc: all@example.org", "!", ""},
      {"anna@example.org\n", "!", ""},
      {std::string("anna@example.org\0x", 18), "!", ""},
      {"", "!", ""},
      {std::string(65, 'a') + "@example.org", "!", ""},  // local part over 64
  };
  for (const auto& c : cases) {
    if (c.name == "!") {
      EXPECT_THROW(ParseMailbox(c.text), EMailError) << c.text;
      continue;
    }
    TMailbox box = ParseMailbox(c.text);
    EXPECT_EQ(box.name, c.name) << c.text;
    EXPECT_EQ(box.address, c.address) << c.text;
  }
}

TEST(MailMessage, ListsAreSplitOutsideQuotes) {
  auto boxes = ParseMailboxList("a@example.org, \"Rossi, Mario\" <m@example.it>;c@example.com,,");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].address, "a@example.org");
  EXPECT_EQ(boxes[1].name, "Rossi, Mario");
  EXPECT_EQ(boxes[2].address, "c@example.com");
  EXPECT_THROW(ParseMailboxList(" , ;"), EMailError);
  EXPECT_THROW(ParseMailboxList("a@example.org, not an address"), EMailError);
  EXPECT_THROW(ParseMailboxList("a@example.org,\r\nb@example.org"), EMailError);
}

TEST(MailMessage, Base64OfTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

TEST(MailMessage, QuotedPrintableKeepsLinesShortAndEscapesWhatTransportsTouch) {
  struct Case {
    std::string utf8;
    std::string encoded;
  } cases[] = {
      {"Caff\xC3\xA8 = 1\xE2\x82\xAC", "Caff=C3=A8 =3D 1=E2=82=AC\r\n"},
      {"trailing blank \nand tab\t", "trailing blank=20\r\nand tab=09\r\n"},
      {".\r\n.dot", "=2E\r\n=2Edot\r\n"},
      {"one\rtwo\r\n\r\nthree", "one\r\ntwo\r\n\r\nthree\r\n"},
      {"", "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableEncode(c.utf8), c.encoded) << c.utf8;

  std::string longLine;
  for (int i = 0; i < 60; ++i) longLine += "\xC3\xA0 a.";  // many escapes and dots
  std::string encoded = QuotedPrintableEncode(longLine);
  for (const std::string& line : Lines(encoded)) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_NE(line.front(), '.') << line;
  }
  EXPECT_EQ(encoded.find("=\r\n") != std::string::npos, true) << "soft line breaks";
}

TEST(MailMessage, EncodedWordsAreShortAndNeverSplitACharacter) {
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "\xE2\x82\xAC\xC3\xA8x";  // 3, 2 and 1 byte characters
  std::string header = EncodeHeaderText(subject);
  std::string joined;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n ", start);
    std::string word = header.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_LE(word.size() + 9, 76u) << "fits a folded header line: " << word;
    ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    std::string part = Base64Decode(word.substr(10, word.size() - 12));
    EXPECT_EQ(cp1252::ToUtf8(cp1252::FromUtf8(part)), part) << "each word is whole UTF-8";
    joined += part;
    if (end == std::string::npos) break;
    start = end + 3;
  }
  EXPECT_EQ(joined, subject);
}

TEST(MailMessage, DateInEnglishWithTheLocalOffset) {
  const char* old = ::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  EXPECT_EQ(MailDate(0), "Thu, 1 Jan 1970 05:30:00 +0530");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  EXPECT_EQ(MailDate(1783000000), "Thu, 2 Jul 2026 09:46:40 -0400");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(MailMessage, TheWireFormOfAMail) {
  TMailMessage m;
  m.from = "Bar Caff\xE8 <bar@example.it>";
  m.recipients = "anna@example.org; \"Rossi, Mario\" <mario@example.it>";
  m.subject = "Il tuo biglietto \x96 caff\xE8";
  m.body = "Codice: ABC123.\r\rGrazie \x80";
  TComposedMail mail = ComposeMail(m, 0, "k3y");
  EXPECT_EQ(mail.envelopeFrom, "bar@example.it");
  EXPECT_EQ(mail.envelopeTo, (std::vector<std::string>{"anna@example.org", "mario@example.it"}));
  const std::string& t = mail.text;
  EXPECT_NE(t.find("\r\nFrom: =?UTF-8?B?"), std::string::npos) << t;
  EXPECT_NE(t.find(" <bar@example.it>\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nTo: anna@example.org,\r\n \"Rossi, Mario\" <mario@example.it>\r\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\r\nSubject: =?UTF-8?B?"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nMessage-ID: <k3y@example.it>\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(t.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                   "Codice: ABC123.\r\n\r\nGrazie =E2=82=AC\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find('\n'), t.find("\r\n") + 1);

  m.subject = "Plain subject";
  m.body = "\xE0\xE8\xEC\xF2\xF9\xE0\xE8\xEC\xF2\xF9";  // nothing but accents: base64 is shorter
  mail = ComposeMail(m, 0, "k3y");
  EXPECT_NE(mail.text.find("\r\nSubject: Plain subject\r\n"), std::string::npos);
  auto bodyAt = mail.text.find("Content-Transfer-Encoding: base64\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << mail.text;
  EXPECT_EQ(Base64Decode(mail.text.substr(bodyAt + 37)), cp1252::ToUtf8(m.body) + "\r\n");
}

TEST(MailMessage, ALineBreakOrNulInAHeaderOrABadRecipientSendsNothing) {
  TMailMessage good{"shop@example.it", "anna@example.org", "Subject", "Body\r\nwith lines"};
  EXPECT_NO_THROW(ComposeMail(good, 0, "id"));
  struct Case {
    const char* label;
    TMailMessage message;
  } cases[] = {
      {"CR LF in subject", {good.from, good.recipients, "Hi\r\nBcc: all@example.org", "b"}},
      {"LF in subject", {good.from, good.recipients, "Hi\nthere", "b"}},
      {"CR in subject", {good.from, good.recipients, "Hi\rthere", "b"}},
      {"NUL in subject", {good.from, good.recipients, std::string("Hi\0x", 4), "b"}},
      {"CR LF in recipient", {good.from, "anna@example.org\r\nBcc: x@example.org", "s", "b"}},
      {"CR LF in sender", {"shop@example.it\r\nBcc: x@example.org", good.recipients, "s", "b"}},
      {"two addresses as one", {good.from, "anna@example.org bob@example.org", "s", "b"}},
      {"no recipient", {good.from, "", "s", "b"}},
      {"no sender", {"", good.recipients, "s", "b"}},
      {"sender list", {"a@example.it, b@example.it", good.recipients, "s", "b"}},
  };
  for (const auto& c : cases) EXPECT_THROW(ComposeMail(c.message, 0, "id"), EMailError) << c.label;
}

}  // namespace
}  // namespace qw
