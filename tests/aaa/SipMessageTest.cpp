#include "aaa/SipMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qw {
namespace {

// Parses text from a heap buffer of exactly its size, so that a read one byte past the end
// fails under AddressSanitizer.
TSipParseResult ParseAtEnd(std::string_view text) {
  std::unique_ptr<char[]> buffer(new char[text.size() + (text.empty() ? 1 : 0)]);
  std::copy(text.begin(), text.end(), buffer.get());
  return ParseSipDatagram(std::string_view(buffer.get(), text.size()));
}

std::string WithLength(std::string head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kSdp =
    "v=0\r\n"
    "o=phone7 2890844526 2890844526 IN IP4 10.0.0.20\r\n"
    "s=-\r\n"
    "c=IN IP4 10.0.0.20\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

const std::string kInvite = WithLength(
    "INVITE sip:0039061234567@10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:0039061234567@10.0.0.1>\r\n"
    "From: \"Phone 7\" <sip:phone7@10.0.0.1>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.20\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:phone7@10.0.0.20:5062>\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

const std::string kRegister =
    "REGISTER sip:10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bKnashds7\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:phone7@10.0.0.1>\r\n"
    "From: <sip:phone7@10.0.0.1>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:phone7@10.0.0.20:5062>\r\n"
    "Expires: 7200\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string kOk = WithLength(
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 203.0.113.7:5060;branch=z9hG4bKproxy\r\n"
    "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds;received=10.0.0.20;rport=5062\r\n"
    "Record-Route: <sip:carrier.example:5060;lr>, <sip:203.0.113.7:5060;lr=on>\r\n"
    "To: <sip:0039061234567@carrier.example>;tag=a6c85cf\r\n"
    "From: <sip:acct@carrier.example>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.20\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:gw@198.51.100.9>\r\n"
    "Content-Type: application/sdp\r\n",
    kSdp);

// A response without Content-Length: its body runs to the datagram's end.
const std::string kOkNoLength =
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds\r\n"
    "To: <sip:0039061234567@10.0.0.1>;tag=a6c85cf\r\n"
    "From: <sip:phone7@10.0.0.1>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.20\r\n"
    "CSeq: 314159 INVITE\r\n"
    "\r\n" +
    kSdp;

TEST(SipDatagram, EveryPrefixOfAValidMessageNamesItsReason) {
  struct Row {
    const char* name;
    const std::string& text;
    bool hasLength;
  };
  const Row rows[] = {{"INVITE with SDP", kInvite, true},
                      {"REGISTER", kRegister, true},
                      {"200 with SDP", kOk, true},
                      {"180 without Content-Length", kOkNoLength, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& whole = row.text;
    size_t bodyStart = whole.find("\r\n\r\n") + 4;
    for (size_t n = 0; n < whole.size(); ++n) {
      TSipParseResult r = ParseAtEnd(whole.substr(0, n));
      if (n == 0) {
        EXPECT_EQ(r.Reason, TSipMalformed::kEmpty);
      } else if (n < bodyStart) {
        EXPECT_EQ(r.Reason, TSipMalformed::kNoEndOfHead) << n;
        EXPECT_EQ(r.Verdict(), TSipVerdict::kDrop);
      } else if (row.hasLength) {
        ASSERT_EQ(r.Reason, TSipMalformed::kShortBody) << n;
        // RFC 3261 §18.3: a request cut short is answered 400, a response is dropped; the
        // head is there to answer with.
        EXPECT_EQ(r.Verdict(),
                  r.Message.IsRequest() ? TSipVerdict::kAnswerBadRequest : TSipVerdict::kDrop);
        EXPECT_EQ(r.Message.CallId(), ParseSipDatagram(whole).Message.CallId());
      } else {
        ASSERT_EQ(r.Reason, TSipMalformed::kNone) << n;
        EXPECT_EQ(r.Message.Body(), whole.substr(bodyStart, n - bodyStart));
      }
    }
    TSipParseResult r = ParseAtEnd(whole);
    ASSERT_EQ(r.Reason, TSipMalformed::kNone) << SipMalformedText(r.Reason);
    EXPECT_EQ(r.Verdict(), TSipVerdict::kHandle);
    EXPECT_EQ(r.Message.Body(), whole.substr(bodyStart));
    if (row.hasLength) {
      EXPECT_EQ(r.Message.ToText(), whole);
    }
  }
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + std::string(from));
  return text.replace(at, from.size(), to);
}

TEST(SipDatagram, CorruptionsNameTheirReason) {
  const std::string& i = kInvite;
  struct Row {
    const char* name;
    std::string text;
    TSipMalformed reason;
  };
  const std::vector<Row> rows = {
      {"nothing", "", TSipMalformed::kEmpty},
      {"keep-alive", "\r\n\r\n", TSipMalformed::kEmpty},
      {"larger than a datagram", i + std::string(70000, 'x'), TSipMalformed::kTooLong},
      {"start line only", "OPTIONS sip:x SIP/2.0\r\n", TSipMalformed::kNoEndOfHead},
      {"LF alone", Replace(i, "70\r\n", "70\n"), TSipMalformed::kBareLineBreak},
      {"CR alone", Replace(i, "70\r\n", "70\rX: y\r\n"), TSipMalformed::kBareLineBreak},
      {"CR alone before the end", Replace(i, "Content-Type", "\rContent-Type"),
       TSipMalformed::kBareLineBreak},
      {"NUL", Replace(i, "a84b", std::string("a8\0b", 4)), TSipMalformed::kControlByte},
      {"escape byte", Replace(i, "a84b", "a8\x1b"), TSipMalformed::kControlByte},
      {"DEL in the start line", Replace(i, "INVITE sip", "INVITE \x7fsip"),
       TSipMalformed::kControlByte},
      {"two words", Replace(i, "INVITE sip:0039061234567@10.0.0.1 ", "INVITE "),
       TSipMalformed::kBadRequestLine},
      {"one word", Replace(i, "INVITE sip:0039061234567@10.0.0.1 SIP/2.0", "INVITE"),
       TSipMalformed::kBadRequestLine},
      {"double blank", Replace(i, "INVITE sip", "INVITE  sip"), TSipMalformed::kBadRequestLine},
      {"blank in the URI", Replace(i, "INVITE sip:0039", "INVITE sip: 0039"),
       TSipMalformed::kBadRequestLine},
      {"method not a token", Replace(i, "INVITE sip", "INV@TE sip"), TSipMalformed::kBadMethod},
      {"request of SIP/3.0", Replace(i, "10.0.0.1 SIP/2.0", "10.0.0.1 SIP/3.0"),
       TSipMalformed::kBadVersion},
      {"status of SIP/2.1", Replace(kOk, "SIP/2.0 200", "SIP/2.1 200"), TSipMalformed::kBadVersion},
      {"status line version only", Replace(kOk, "SIP/2.0 200 OK", "SIP/2.0"),
       TSipMalformed::kBadStatusLine},
      {"status of two digits", Replace(kOk, "200 OK", "20 OK"), TSipMalformed::kBadStatusLine},
      {"status of four digits", Replace(kOk, "200 OK", "2000 OK"), TSipMalformed::kBadStatusLine},
      {"status not digits", Replace(kOk, "200 OK", "2x0 OK"), TSipMalformed::kBadStatusLine},
      {"status 099", Replace(kOk, "200 OK", "099 OK"), TSipMalformed::kBadStatusCode},
      {"status 700", Replace(kOk, "200 OK", "700 OK"), TSipMalformed::kBadStatusCode},
      {"fold before any header", Replace(i, "SIP/2.0\r\n", "SIP/2.0\r\n more\r\n"),
       TSipMalformed::kFoldBeforeHeader},
      {"no colon", Replace(i, "Max-Forwards: 70", "Max-Forwards 70"),
       TSipMalformed::kHeaderWithoutColon},
      {"blank in a name", Replace(i, "Max-Forwards:", "Max Forwards:"),
       TSipMalformed::kBadHeaderName},
      {"empty name", Replace(i, "Max-Forwards:", ":"), TSipMalformed::kBadHeaderName},
      {"From twice", Replace(i, "Call-ID", "f: <sip:x@y>\r\nCall-ID"),
       TSipMalformed::kRepeatedHeader},
      {"Content-Length twice", Replace(i, "Call-ID", "l: 5\r\nCall-ID"),
       TSipMalformed::kRepeatedHeader},
      {"Max-Forwards twice", Replace(i, "Call-ID", "Max-Forwards: 70\r\nCall-ID"),
       TSipMalformed::kRepeatedHeader},
      {"no Via",
       Replace(i, "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds;rport\r\n", ""),
       TSipMalformed::kNoVia},
      {"empty Via",
       Replace(i, "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds;rport", "Via:  "),
       TSipMalformed::kNoVia},
      {"no From", Replace(i, "From: \"Phone 7\" <sip:phone7@10.0.0.1>;tag=1928301774\r\n", ""),
       TSipMalformed::kNoFrom},
      {"no To", Replace(i, "To: <sip:0039061234567@10.0.0.1>\r\n", ""), TSipMalformed::kNoTo},
      {"empty Call-ID", Replace(i, "Call-ID: a84b4c76e66710@10.0.0.20", "i:"),
       TSipMalformed::kNoCallId},
      {"no CSeq", Replace(i, "CSeq: 314159 INVITE\r\n", ""), TSipMalformed::kNoCSeq},
      {"CSeq without a number", Replace(i, "314159 INVITE", "abc INVITE"), TSipMalformed::kBadCSeq},
      {"CSeq without a method", Replace(i, "314159 INVITE", "314159"), TSipMalformed::kBadCSeq},
      {"CSeq of 2^31", Replace(i, "314159 INVITE", "2147483648 INVITE"), TSipMalformed::kBadCSeq},
      {"CSeq with a third word", Replace(i, "314159 INVITE", "314159 INVITE x"),
       TSipMalformed::kBadCSeq},
      {"CSeq of another method", Replace(i, "314159 INVITE", "314159 BYE"),
       TSipMalformed::kCSeqMethodMismatch},
      {"CSeq method in lower case", Replace(i, "314159 INVITE", "314159 invite"),
       TSipMalformed::kCSeqMethodMismatch},
      {"Max-Forwards 256", Replace(i, "Max-Forwards: 70", "Max-Forwards: 256"),
       TSipMalformed::kBadMaxForwards},
      {"Max-Forwards in words", Replace(i, "Max-Forwards: 70", "Max-Forwards: seventy"),
       TSipMalformed::kBadMaxForwards},
      {"Content-Length negative", Replace(i, "Content-Length: ", "Content-Length: -"),
       TSipMalformed::kBadContentLength},
      {"Content-Length empty", Replace(kRegister, "Content-Length: 0", "Content-Length:"),
       TSipMalformed::kBadContentLength},
      {"body one byte short", i.substr(0, i.size() - 1), TSipMalformed::kShortBody},
  };
  for (const Row& row : rows) {
    TSipParseResult r = ParseAtEnd(row.text);
    EXPECT_EQ(r.Reason, row.reason) << row.name << ": " << SipMalformedText(r.Reason)
                                    << " instead of " << SipMalformedText(row.reason);
    EXPECT_EQ(r.Verdict() == TSipVerdict::kAnswerBadRequest,
              row.reason == TSipMalformed::kShortBody)
        << row.name;
    EXPECT_STRNE(SipMalformedText(row.reason), "unknown");
  }
}

TEST(SipDatagram, ContentLengthDecidesTheBody) {
  struct Row {
    const char* lengthLine;  // nullptr: no Content-Length
    std::string bytes;       // after the head
    TSipMalformed reason;
    std::string body;
    size_t dropped;
  };
  const std::vector<Row> rows = {
      {"Content-Length: 4", "abcd", TSipMalformed::kNone, "abcd", 0},
      {"Content-Length: 4", "abcdef", TSipMalformed::kNone, "abcd", 2},
      {"Content-Length: 0", "xyz", TSipMalformed::kNone, "", 3},
      {"Content-Length: 6", "abcd", TSipMalformed::kShortBody, "abcd", 0},
      {nullptr, "abcd", TSipMalformed::kNone, "abcd", 0},
      {nullptr, "", TSipMalformed::kNone, "", 0},
      {"l:4", "abcd", TSipMalformed::kNone, "abcd", 0},
      {"CONTENT-LENGTH :  4  ", "abcd", TSipMalformed::kNone, "abcd", 0},
      {"Content-Length: 004", "abcd", TSipMalformed::kNone, "abcd", 0},
      {"Content-Length: 99999999999999999999", "abcd", TSipMalformed::kShortBody, "abcd", 0},
      {"Content-Length: 4 4", "abcd", TSipMalformed::kBadContentLength, "", 0},
      {"Content-Length: +4", "abcd", TSipMalformed::kBadContentLength, "", 0},
      {"Content-Length: 0x4", "abcd", TSipMalformed::kBadContentLength, "", 0},
  };
  const std::string head =
      "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:a@b>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n";
  for (const Row& row : rows) {
    std::string text = head;
    if (row.lengthLine) text += std::string(row.lengthLine) + "\r\n";
    text += "\r\n" + row.bytes;
    TSipParseResult r = ParseAtEnd(text);
    SCOPED_TRACE(row.lengthLine ? row.lengthLine : "(none)");
    ASSERT_EQ(r.Reason, row.reason) << SipMalformedText(r.Reason);
    if (row.reason == TSipMalformed::kBadContentLength) continue;
    EXPECT_EQ(r.Message.Body(), row.body);
    EXPECT_EQ(r.DroppedBytes, row.dropped);
    if (row.reason != TSipMalformed::kNone) continue;
    // Written again, the length is the body's, and the message reads back the same.
    std::string out = r.Message.ToText();
    TSipParseResult again = ParseAtEnd(out);
    ASSERT_EQ(again.Reason, TSipMalformed::kNone);
    EXPECT_EQ(again.Message.Body(), row.body);
    EXPECT_EQ(again.Message.HeaderValue("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(again.DroppedBytes, 0u);
  }
}

TEST(SipDatagram, ContentLengthIsWrittenFromTheBodySent) {
  TSipParseResult r = ParseSipDatagram(
      "MESSAGE sip:a@b SIP/2.0\r\nl: 4\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:a@b>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n\r\nabcdEXTRA");
  ASSERT_EQ(r.Reason, TSipMalformed::kNone);
  TSipMessage& m = r.Message;
  EXPECT_EQ(m.ToText().substr(0, 32), "MESSAGE sip:a@b SIP/2.0\r\nl: 4\r\nV");
  m.SetBody("hello world");
  std::string out = m.ToText();
  // The compact name and the line's place stay.
  EXPECT_EQ(out.substr(0, 33), "MESSAGE sip:a@b SIP/2.0\r\nl: 11\r\nV");
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello world"));

  // None written: one is added at the end of the head.
  TSipMessage made = TSipMessage::MakeRequest("OPTIONS", "sip:x@y");
  made.AddHeader("Call-ID", "z");
  EXPECT_EQ(made.ToText(), "OPTIONS sip:x@y SIP/2.0\r\nCall-ID: z\r\nContent-Length: 0\r\n\r\n");
}

TEST(SipMessage, CompactFoldedAndJoinedHeaders) {
  const std::string text =
      "REGISTER sip:10.0.0.1 SIP/2.0\r\n"
      "v: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bKa , SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKb\r\n"
      "VIA: SIP/2.0/UDP 10.0.0.8\r\n"
      " ;branch=z9hG4bKc ;received=192.0.2.1\r\n"
      "f: <sip:phone7@10.0.0.1>;tag=x\r\n"
      "t:<sip:phone7@10.0.0.1>\r\n"
      "i: abc@10.0.0.20\r\n"
      "CSEQ: 2 REGISTER\r\n"
      "m: <sip:phone7@10.0.0.20:5062>;expires=300, \"Desk, phone\" <sip:p@10.0.0.21>\r\n"
      "Subject: hello  \r\n"
      "\t  world\r\n"
      "X-Custom: one, two\r\n"
      "l: 0\r\n"
      "\r\n";
  TSipParseResult r = ParseAtEnd(text);
  ASSERT_EQ(r.Reason, TSipMalformed::kNone) << SipMalformedText(r.Reason);
  TSipMessage& m = r.Message;
  EXPECT_EQ(m.MethodId(), TSipMethod::kRegister);
  auto vias = m.Vias();
  ASSERT_TRUE(vias);
  ASSERT_EQ(vias->size(), 3u);
  EXPECT_EQ((*vias)[0].Host, "10.0.0.20");
  EXPECT_EQ((*vias)[0].Port, 5062);
  EXPECT_EQ((*vias)[1].Branch(), "z9hG4bKb");
  EXPECT_EQ((*vias)[2].Branch(), "z9hG4bKc");
  EXPECT_EQ((*vias)[2].Received(), "192.0.2.1");
  EXPECT_TRUE(m.HasHeader("Call-ID"));
  EXPECT_TRUE(m.HasHeader("call-id"));
  EXPECT_TRUE(m.HasHeader("I"));
  EXPECT_EQ(m.CallId(), "abc@10.0.0.20");
  EXPECT_EQ(m.To()->Uri.User, "phone7");
  EXPECT_EQ(m.From()->Tag(), "x");
  EXPECT_EQ(m.CSeq()->Number, 2u);
  EXPECT_EQ(m.CSeq()->Method, "REGISTER");
  EXPECT_EQ(m.HeaderValue("Subject"), "hello world");
  EXPECT_EQ(m.HeaderValue("s"), "hello world");
  // Not a list header: its commas stay.
  EXPECT_EQ(m.HeaderValues("X-Custom"), std::vector<std::string>{"one, two"});
  auto contacts = m.Contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].Params.Get("expires"), "300");
  EXPECT_EQ((*contacts)[0].Uri.Port, 5062);
  EXPECT_EQ((*contacts)[1].DisplayName, "\"Desk, phone\"");
  EXPECT_FALSE(m.Expires());
  EXPECT_FALSE(m.MaxForwards());

  // The top Via goes from the joined line, which is written again with its compact name.
  ASSERT_TRUE(m.RemoveFirstValue("Via"));
  EXPECT_EQ(m.HeaderLineText(0), "v: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKb");
  ASSERT_TRUE(m.RemoveFirstValue("v"));
  EXPECT_EQ(m.TopVia()->Host, "10.0.0.8");
  // The folded line nobody touched leaves as it came.
  EXPECT_EQ(m.HeaderLineText(0),
            "VIA: SIP/2.0/UDP 10.0.0.8\r\n ;branch=z9hG4bKc ;received=192.0.2.1");
  std::string out = m.ToText();
  EXPECT_NE(out.find("\r\nSubject: hello  \r\n\t  world\r\n"), std::string::npos);
  EXPECT_EQ(ParseAtEnd(out).Reason, TSipMalformed::kNone);
  ASSERT_TRUE(m.RemoveFirstValue("Via"));
  EXPECT_FALSE(m.RemoveFirstValue("Via"));
  EXPECT_EQ(ParseAtEnd(m.ToText()).Reason, TSipMalformed::kNoVia);
}

TEST(SipMessage, UntouchedHeadersLeaveByteForByte) {
  // Odd but legal spacing, case and names, an unknown header and a folded one.
  const std::string text = WithLength(
      "\r\n"
      "INVITE sip:0039061234567@10.0.0.1;user=phone SIP/2.0\r\n"
      "via  :SIP / 2.0 / UDP 10.0.0.20:5062 ;branch=z9hG4bK1;rport\r\n"
      "max-forwards:\t70\r\n"
      "To:   <sip:0039061234567@10.0.0.1>\r\n"
      "From: Phone<sip:phone7@10.0.0.1>;tag=19\r\n"
      "X-Vendor-Thing: a,,b ;; \"c\r\n"
      "  d\"\r\n"
      "Call-ID: a84b4c76e66710\r\n"
      "CSeq:    314159    INVITE\r\n"
      "User-Agent: Phone \xe8\xe9 1.0\r\n"
      "Content-Type: application/sdp\r\n",
      kSdp);
  TSipParseResult r = ParseAtEnd(text);
  ASSERT_EQ(r.Reason, TSipMalformed::kNone) << SipMalformedText(r.Reason);
  TSipMessage& m = r.Message;
  // The skipped blank line aside, the text is written as it came.
  EXPECT_EQ(m.ToText(), text.substr(2));
  EXPECT_EQ(m.TopVia()->Branch(), "z9hG4bK1");
  EXPECT_EQ(m.MaxForwards(), 70u);
  EXPECT_EQ(m.From()->DisplayName, "Phone");

  // One edit changes one line; every other byte stays.
  m.SetMaxForwards(69);
  std::string expected = Replace(text.substr(2), "max-forwards:\t70", "max-forwards: 69");
  EXPECT_EQ(m.ToText(), expected);
  // Setting a value the line already holds changes nothing.
  m.SetHeader("Call-ID", "a84b4c76e66710");
  EXPECT_EQ(m.ToText(), expected);
}

TEST(SipMessage, EditorsPlaceReplaceAndRemoveLines) {
  TSipParseResult r = ParseSipDatagram(kOk);
  ASSERT_EQ(r.Reason, TSipMalformed::kNone);
  TSipMessage& m = r.Message;
  EXPECT_TRUE(m.IsSuccess());
  EXPECT_EQ(m.StatusCode(), 200);
  EXPECT_EQ(m.ReasonPhrase(), "OK");
  auto top = m.TopVia();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Host, "203.0.113.7");
  ASSERT_TRUE(m.RemoveFirstValue("Via"));
  top = m.TopVia();
  EXPECT_EQ(top->Received(), "10.0.0.20");
  EXPECT_EQ(top->Rport(), 5062);

  // A new top Via goes before the first; a header absent so far goes first of all.
  m.InsertHeader("Via", "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKnew");
  EXPECT_EQ(m.TopVia()->Branch(), "z9hG4bKnew");
  m.InsertHeader("Route", "<sip:first@x;lr>");
  EXPECT_EQ(m.HeaderLineText(0), "Route: <sip:first@x;lr>");

  // Record-Route values counted across lines.
  m.AddHeader("Record-Route", "<sip:third@z;lr>");
  ASSERT_EQ(m.RecordRoutes()->size(), 3u);
  ASSERT_TRUE(m.ReplaceValue("Record-Route", 1, "<sip:engine@10.0.0.1:5060;lr=on>"));
  EXPECT_EQ(m.HeaderValue("Record-Route"),
            "<sip:carrier.example:5060;lr>, <sip:engine@10.0.0.1:5060;lr=on>");
  ASSERT_TRUE(m.ReplaceValue("Record-Route", 2, "<sip:3@z>"));
  EXPECT_EQ(m.RecordRoutes()->back().Uri.User, "3");
  EXPECT_FALSE(m.ReplaceValue("Record-Route", 3, "<sip:4@z>"));

  // SetHeader keeps one line of the name.
  m.AddHeader("Route", "<sip:second@x;lr>");
  m.SetHeader("Route", "<sip:only@x;lr>");
  EXPECT_EQ(m.HeaderValues("Route"), std::vector<std::string>{"<sip:only@x;lr>"});
  EXPECT_EQ(m.RemoveHeaders("record-route"), 2u);
  EXPECT_FALSE(m.HasHeader("Record-Route"));
  EXPECT_EQ(ParseSipDatagram(m.ToText()).Reason, TSipMalformed::kNone);
}

TEST(SipMessage, EditorsRefuseWhatWouldBreakALine) {
  TSipMessage m = ParseSipDatagram(kRegister).Message;
  EXPECT_THROW(m.AddHeader("X-A", "one\r\nInjected: 1"), std::invalid_argument);
  EXPECT_THROW(m.SetHeader("X-A", std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_THROW(m.InsertHeader("Bad Name", "x"), std::invalid_argument);
  EXPECT_THROW(m.AddHeader("", "x"), std::invalid_argument);
  EXPECT_THROW(m.SetMethod("IN VITE"), std::invalid_argument);
  EXPECT_THROW(m.SetRequestUri("sip:a b@c"), std::invalid_argument);
  EXPECT_THROW(m.SetRequestUri(""), std::invalid_argument);
  EXPECT_THROW(TSipMessage::MakeResponse(99, "x"), std::invalid_argument);
  EXPECT_THROW(TSipMessage::MakeResponse(200, "O\nK"), std::invalid_argument);
  TSipParams params;
  EXPECT_THROW(params.Set("tag", "a\rb"), std::invalid_argument);
  EXPECT_EQ(m.ToText(), kRegister);
}

TEST(SipMessage, TypedHeaderReaders) {
  TSipMessage m = ParseSipDatagram(kRegister).Message;
  EXPECT_EQ(m.Expires(), 7200u);
  m.SetHeader("Expires", "99999999999");
  EXPECT_EQ(m.Expires(), sip::kMaxExpires);  // RFC 3261 §20.19
  m.SetHeader("Expires", "soon");
  EXPECT_FALSE(m.Expires());
  EXPECT_EQ(m.MaxForwards(), 70u);
  m.SetMaxForwards(0);
  EXPECT_EQ(m.MaxForwards(), 0u);
  m.RemoveHeaders("Max-Forwards");
  EXPECT_FALSE(m.MaxForwards());
  m.SetCSeq({1827, "REGISTER"});
  EXPECT_EQ(m.HeaderValue("CSeq"), "1827 REGISTER");
  m.SetHeader("Contact", "*");
  ASSERT_TRUE(m.Contacts());
  EXPECT_TRUE(m.Contacts()->front().Star);
  m.SetHeader("Contact", "<sip:a@b");
  EXPECT_FALSE(m.Contacts());
  m.RemoveHeaders("Contact");
  ASSERT_TRUE(m.Contacts());
  EXPECT_TRUE(m.Contacts()->empty());
  m.SetHeader("From", "no uri here");
  EXPECT_FALSE(m.From());
  EXPECT_EQ(m.RequestUri()->Host, "10.0.0.1");
}

TEST(SipUri, ParseAndWriteBack) {
  struct Row {
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    int port;  // -1: none
    const char* params;
  };
  const Row rows[] = {
      {"sip:alice@atlanta.com", "sip", "alice", "atlanta.com", -1, ""},
      {"sip:alice:secretword@atlanta.com;transport=tcp", "sip", "alice", "atlanta.com", -1,
       ";transport=tcp"},
      {"sips:alice@atlanta.com?subject=project%20x&priority=urgent", "sips", "alice", "atlanta.com",
       -1, ""},
      {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip", "+1-212-555-1212", "gateway.com",
       -1, ";user=phone"},
      {"sip:alice;day=tuesday@atlanta.com", "sip", "alice;day=tuesday", "atlanta.com", -1, ""},
      {"SIP:10.0.0.1:5060;lr", "SIP", "", "10.0.0.1", 5060, ";lr"},
      {"sip:[2001:db8::10]:5070;maddr=[2001:db8::1]", "sip", "", "[2001:db8::10]", 5070,
       ";maddr=[2001:db8::1]"},
      {"sip:0039@10.0.0.1:5062;lr=on;user=phone", "sip", "0039", "10.0.0.1", 5062,
       ";lr=on;user=phone"},
      {"tel:+358-555-1234567;postd=pp22", "tel", "", "", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto uri = ParseSipUri(row.text);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->Scheme, row.scheme);
    EXPECT_EQ(uri->User, row.user);
    EXPECT_EQ(uri->Host, row.host);
    EXPECT_EQ(uri->Port ? int(*uri->Port) : -1, row.port);
    EXPECT_EQ(uri->Params.ToText(), row.params);
    EXPECT_EQ(uri->ToText(), row.text);
  }
  EXPECT_EQ(ParseSipUri("sip:alice:secretword@atlanta.com")->Password, "secretword");
  EXPECT_EQ(ParseSipUri("tel:+358-555-1234567;postd=pp22")->Opaque, "+358-555-1234567;postd=pp22");
  EXPECT_EQ(ParseSipUri("sip:a@b?x=y")->Headers, "x=y");
  for (const char* bad : {"", "sip:", "sip:@host", "sip:host:99999", "sip:host:", "alice@x",
                          "sip:al ice@x", "sip:host;=x", "1sip:x", "sip:[zz]", "sip:a@b>c",
                          "sip:a@b:5x", "sip:a@b#c", "tel:", "sip:a@-:1?"}) {
    EXPECT_FALSE(ParseSipUri(bad)) << bad;
  }
  TSipUri edited = *ParseSipUri("sip:0039@10.0.0.1;user=phone");
  edited.Host = "carrier.example";
  edited.Port = 5080;
  EXPECT_EQ(edited.ToText(), "sip:0039@carrier.example:5080;user=phone");
}

TEST(SipNameAddr, ParseAndWriteBack) {
  struct Row {
    const char* text;
    const char* display;
    bool angle;
    const char* uri;
    const char* tag;
    const char* written;
  };
  const Row rows[] = {
      {"\"A. G. Bell\" <sip:agb@bell-telephone.com> ;tag=a48s", "\"A. G. Bell\"", true,
       "sip:agb@bell-telephone.com", "a48s",
       "\"A. G. Bell\" <sip:agb@bell-telephone.com>;tag=a48s"},
      {"Anonymous <sip:c8oqz84zk7z@privacy.org>;tag=hyh8", "Anonymous", true,
       "sip:c8oqz84zk7z@privacy.org", "hyh8", "Anonymous <sip:c8oqz84zk7z@privacy.org>;tag=hyh8"},
      {"sip:+12125551212@server.phone2net.com;tag=887s", "", false,
       "sip:+12125551212@server.phone2net.com", "887s",
       "<sip:+12125551212@server.phone2net.com>;tag=887s"},
      {"<sip:bob@biloxi.com;transport=udp>;expires=60", "", true,
       "sip:bob@biloxi.com;transport=udp", "", "<sip:bob@biloxi.com;transport=udp>;expires=60"},
      {"\"Ack\" <sip:ack@x>", "\"Ack\"", true, "sip:ack@x", "", "\"Ack\" <sip:ack@x>"},
      {"\"quote \\\" inside\"<sip:q@x>", "\"quote \\\" inside\"", true, "sip:q@x", "",
       "\"quote \\\" inside\" <sip:q@x>"},
      {"Caf\xe9 <sip:c@x>", "Caf\xe9", true, "sip:c@x", "", "Caf\xe9 <sip:c@x>"},
      {"<sip:x@y>;tag=\"quoted;value\"", "", true, "sip:x@y", "\"quoted;value\"",
       "<sip:x@y>;tag=\"quoted;value\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto na = ParseSipNameAddr(row.text);
    ASSERT_TRUE(na);
    EXPECT_EQ(na->DisplayName, row.display);
    EXPECT_EQ(na->Angle, row.angle);
    EXPECT_EQ(na->Uri.ToText(), row.uri);
    EXPECT_EQ(na->Tag(), row.tag);
    EXPECT_EQ(na->ToText(), row.written);
    EXPECT_EQ(ParseSipNameAddr(na->ToText())->ToText(), row.written);
  }
  EXPECT_EQ(SipUnquote("\"quote \\\" inside\""), "quote \" inside");
  EXPECT_EQ(SipQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  for (const char* bad :
       {"<sip:bob@x", "\"unclosed <sip:x@y>", "Bob sip:bob@x", "<sip:bob@x>;=1", "\"a\" sip:x@y",
        "<sip:x@y>;tag=\"open", "", "B@b <sip:x@y>", "<sip:x@y> junk"}) {
    EXPECT_FALSE(ParseSipNameAddr(bad)) << bad;
  }
}

TEST(SipVia, ParseAndWriteBack) {
  struct Row {
    const char* text;
    const char* transport;
    const char* host;
    int port;
    const char* branch;
  };
  const Row rows[] = {
      {"SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds", "UDP", "pc33.atlanta.com", -1,
       "z9hG4bK776asdhds"},
      {"SIP/2.0/TCP 10.0.0.20:5062;branch=z9hG4bKx;rport", "TCP", "10.0.0.20", 5062, "z9hG4bKx"},
      {"SIP / 2.0 / UDP first.example.com: 4000;ttl=16 ;maddr=224.2.0.1 ;branch=z9hG4bKa7c6a8",
       "UDP", "first.example.com", 4000, "z9hG4bKa7c6a8"},
      {"SIP/2.0/UDP [2001:db8::9:1]:5060;branch=z9hG4bKv6", "UDP", "[2001:db8::9:1]", 5060,
       "z9hG4bKv6"},
      {"SIP/2.0/UDP h", "UDP", "h", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto via = ParseSipVia(row.text);
    ASSERT_TRUE(via);
    EXPECT_EQ(via->Version, "2.0");
    EXPECT_EQ(via->Transport, row.transport);
    EXPECT_EQ(via->Host, row.host);
    EXPECT_EQ(via->Port ? int(*via->Port) : -1, row.port);
    EXPECT_EQ(via->Branch(), row.branch);
    auto again = ParseSipVia(via->ToText());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ToText(), via->ToText());
  }
  auto rport = ParseSipVia("SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bKx;rport");
  EXPECT_TRUE(rport->HasRport());
  EXPECT_FALSE(rport->Rport());
  rport->Params.Set("rport", "40000");
  rport->Params.Set("received", "192.0.2.9");
  EXPECT_EQ(rport->ToText(),
            "SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bKx;rport=40000;received=192.0.2.9");
  for (const char* bad :
       {"SIP/2.0 host", "SIP/2.0/UDP", "SIP/2.0/UDP host:port", "SIP/2.0/UDP host;=x",
        "SIP/2.0/UDP host:70000", "SIP/2.0/UDP ;x", "SIP/2.0/UDP host junk", "SIP//UDP host"}) {
    EXPECT_FALSE(ParseSipVia(bad)) << bad;
  }
}

TEST(SipMessage, ResponsesCopyTheRequestsDialogHeaders) {
  std::string text =
      Replace(kInvite, "Via: ", "Via: SIP/2.0/UDP 10.0.0.99;branch=z9hG4bKfirst\r\nv: ");
  TSipMessage request = ParseSipDatagram(text).Message;
  TSipMessage trying = MakeSipResponse(request, 100, "Trying");
  EXPECT_EQ(trying.ToText(),
            "SIP/2.0 100 Trying\r\n"
            "Via: SIP/2.0/UDP 10.0.0.99;branch=z9hG4bKfirst\r\n"
            "v: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK776asdhds;rport\r\n"
            "To: <sip:0039061234567@10.0.0.1>\r\n"
            "From: \"Phone 7\" <sip:phone7@10.0.0.1>;tag=1928301774\r\n"
            "Call-ID: a84b4c76e66710@10.0.0.20\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  TSipMessage refused = MakeSipResponse(request, 401, "Unauthorized", "srv1");
  EXPECT_EQ(refused.To()->Tag(), "srv1");
  EXPECT_EQ(refused.HeaderValue("To"), "<sip:0039061234567@10.0.0.1>;tag=srv1");
  TSipParseResult back = ParseSipDatagram(refused.ToText());
  ASSERT_EQ(back.Reason, TSipMalformed::kNone);
  EXPECT_EQ(back.Message.StatusCode(), 401);
  // A To that has its tag keeps it.
  TSipMessage again = MakeSipResponse(refused, 401, "Unauthorized", "other");
  EXPECT_EQ(again.To()->Tag(), "srv1");
  EXPECT_THROW(MakeSipResponse(request, 400, "Bad", "a;b"), std::invalid_argument);

  // A request cut short is answered from its head.
  TSipParseResult cut = ParseSipDatagram(kInvite.substr(0, kInvite.size() - 10));
  ASSERT_EQ(cut.Verdict(), TSipVerdict::kAnswerBadRequest);
  TSipMessage bad = MakeSipResponse(cut.Message, 400, "Bad Request", "t");
  EXPECT_EQ(bad.CSeq()->Number, 314159u);
  EXPECT_EQ(bad.TopVia()->Branch(), "z9hG4bK776asdhds");
}

TEST(SipMessage, AnAckBecomesAByeByItsStructure) {
  const std::string ack =
      "ACK sip:0039061234567@198.51.100.9 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bKack\r\n"
      "Route: <sip:10.0.0.1:5060;lr=on>, <sip:198.51.100.9;lr>\r\n"
      "Max-Forwards: 70\r\n"
      "To: \"ACK desk\" <sip:0039061234567@10.0.0.1>;tag=a6c85cf\r\n"
      "From: \"Ack\" <sip:phone7@10.0.0.1>;tag=1928301774\r\n"
      "Call-ID: ACK sip-a84b4c76e66710\r\n"
      "CSeq: 314159 ACK\r\n"
      "Subject:  ACK sip here\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  TSipParseResult r = ParseAtEnd(ack);
  ASSERT_EQ(r.Reason, TSipMalformed::kNone);
  TSipMessage& m = r.Message;
  m.SetMethod("BYE");
  auto cseq = *m.CSeq();
  m.SetCSeq({cseq.Number + 1, "BYE"});
  ASSERT_TRUE(m.RemoveFirstValue("Route"));
  std::string expected =
      Replace(Replace(Replace(ack, "ACK sip:0039", "BYE sip:0039"), "314159 ACK", "314160 BYE"),
              "<sip:10.0.0.1:5060;lr=on>, <sip:198.51.100.9;lr>", "<sip:198.51.100.9;lr>");
  EXPECT_EQ(m.ToText(), expected);
  TSipParseResult bye = ParseAtEnd(m.ToText());
  ASSERT_EQ(bye.Reason, TSipMalformed::kNone);
  EXPECT_EQ(bye.Message.MethodId(), TSipMethod::kBye);
  EXPECT_EQ(bye.Message.From()->DisplayName, "\"Ack\"");
  EXPECT_EQ(bye.Message.CallId(), "ACK sip-a84b4c76e66710");
}

TEST(SipMessage, UriParameterRemovalTouchesUrisOnly) {
  const std::string text = WithLength(
      "INVITE sip:0039061234567@10.0.0.1;user=phone SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.20:5062;branch=z9hG4bK1\r\n"
      "To: sip:0039061234567@10.0.0.1;USER=Phone\r\n"
      "From: <sip:phone7@10.0.0.1;user=phone>;tag=19\r\n"
      "Contact: <sip:phone7@10.0.0.20;user=phonebook>\r\n"
      "Subject: ;user=phone\r\n"
      "Call-ID: c\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Type: text/plain\r\n",
      "see ;user=phone");
  TSipMessage m = ParseSipDatagram(text).Message;
  EXPECT_EQ(m.RemoveUriParameter("user", "phone"), 3u);
  EXPECT_EQ(m.RequestUriText(), "sip:0039061234567@10.0.0.1");
  EXPECT_EQ(m.HeaderValue("To"), "<sip:0039061234567@10.0.0.1>");
  EXPECT_EQ(m.HeaderValue("From"), "<sip:phone7@10.0.0.1>;tag=19");
  EXPECT_EQ(m.HeaderValue("Contact"), "<sip:phone7@10.0.0.20;user=phonebook>");
  EXPECT_EQ(m.HeaderValue("Subject"), ";user=phone");
  EXPECT_EQ(m.Body(), "see ;user=phone");
  EXPECT_EQ(m.RemoveUriParameter("user", "phone"), 0u);
  EXPECT_EQ(ParseSipDatagram(m.ToText()).Reason, TSipMalformed::kNone);
}

TEST(SipMessage, NatMasqueradeRewritesContactsAndSdp) {
  std::string text = Replace(kInvite, "Contact: <sip:phone7@10.0.0.20:5062>",
                             "Contact: <sip:phone7@10.0.0.20:5062>;expires=60, sip:p2@10.0.0.21");
  TSipMessage m = ParseSipDatagram(text).Message;
  ASSERT_TRUE(m.MasqueradeForNat("203.0.113.7"));
  auto contacts = m.Contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].ToText(), "<sip:phone7@203.0.113.7:5062>;expires=60");
  EXPECT_EQ((*contacts)[1].ToText(), "<sip:p2@203.0.113.7>");
  EXPECT_EQ(m.Body(), Replace(Replace(kSdp, "IN IP4 10.0.0.20", "IN IP4 203.0.113.7"),
                              "IN IP4 10.0.0.20", "IN IP4 203.0.113.7"));
  TSipParseResult back = ParseSipDatagram(m.ToText());
  ASSERT_EQ(back.Reason, TSipMalformed::kNone);
  EXPECT_EQ(back.Message.Body(), m.Body());
  // The Via and the rest of the head stay.
  EXPECT_EQ(back.Message.TopVia()->Host, "10.0.0.20");

  // A body of another type is left alone; a Contact that does not parse stops everything.
  std::string plain = Replace(kInvite, "application/sdp", "text/plain");
  TSipMessage p = ParseSipDatagram(plain).Message;
  ASSERT_TRUE(p.MasqueradeForNat("203.0.113.7"));
  EXPECT_EQ(p.Body(), kSdp);
  TSipMessage bad =
      ParseSipDatagram(Replace(kInvite, "<sip:phone7@10.0.0.20:5062>", "<sip:phone7@10.0.0.20"))
          .Message;
  EXPECT_FALSE(bad.MasqueradeForNat("203.0.113.7"));
  EXPECT_EQ(bad.Body(), kSdp);

  // IPv6: brackets in the URI, none in SDP.
  TSipMessage v6 = ParseSipDatagram(kInvite).Message;
  ASSERT_TRUE(v6.MasqueradeForNat("2001:db8::7"));
  EXPECT_EQ(v6.Contacts()->front().Uri.Host, "[2001:db8::7]");
  EXPECT_NE(v6.Body().find("c=IN IP6 2001:db8::7\r\n"), std::string::npos);
}

TEST(SipSdp, MasqueradeTable) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"c=IN IP4 10.0.0.20\r\n", "c=IN IP4 203.0.113.7\r\n"},
      {"c=IN IP4 224.2.1.1/127\n", "c=IN IP4 203.0.113.7/127\n"},
      {"o=- 1 2 IN IP4 10.0.0.20", "o=- 1 2 IN IP4 203.0.113.7"},
      {"o=alice 2890844526 2890844526 IN IP6 fe80::1\r\n",
       "o=alice 2890844526 2890844526 IN IP4 203.0.113.7\r\n"},
      {"c=ATM NSAP 47.0091\r\n", "c=ATM NSAP 47.0091\r\n"},
      {"c=IN IP4\r\n", "c=IN IP4\r\n"},
      {"m=audio 49170 RTP/AVP 0\r\nb=c=IN IP4 x\r\n",
       "m=audio 49170 RTP/AVP 0\r\nb=c=IN IP4 x\r\n"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MasqueradeSdp(row.in, "203.0.113.7"), row.out) << row.in;
  }
}

TEST(SipMessage, MethodsAreCaseSensitive) {
  EXPECT_EQ(SipMethodOf("INVITE"), TSipMethod::kInvite);
  EXPECT_EQ(SipMethodOf("SUBSCRIBE"), TSipMethod::kSubscribe);
  EXPECT_EQ(SipMethodOf("invite"), TSipMethod::kOther);
  EXPECT_EQ(SipMethodOf("FOO"), TSipMethod::kOther);
  TSipMessage made = TSipMessage::MakeRequest("FOO", "sip:x");
  EXPECT_EQ(made.MethodId(), TSipMethod::kOther);
  EXPECT_EQ(TSipMessage::MakeResponse(404, "Not Found").ToText(),
            "SIP/2.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace qw
