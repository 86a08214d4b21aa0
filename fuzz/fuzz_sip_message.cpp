// Feeds arbitrary datagrams to the SIP parser and, for what it accepts, to every typed
// reader and editor the engine uses; feeds the same bytes to the digest reader. Checks: no
// crash, no read past the datagram (the sanitizer); a message written out reads back well
// formed, and writing it again gives the same text; an edited message still reads back; a
// digest value written out reads back with the same parameters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "aaa/SipDigest.h"
#include "aaa/SipMessage.h"

namespace {

void ReadEverything(const qw::TSipMessage& m) {
  m.RequestUri();
  m.Vias();
  m.TopVia();
  m.From();
  m.To();
  m.Contacts();
  m.Routes();
  m.RecordRoutes();
  m.CSeq();
  m.MaxForwards();
  m.Expires();
  m.CallId();
  for (const char* name : {"Authorization", "Proxy-Authorization", "WWW-Authenticate"}) {
    for (const std::string& value : m.HeaderValues(name)) {
      qw::TSipDigestParse p = qw::ParseSipDigest(value);
      if (p.Refusal == qw::TSipDigestRefusal::kNone) {
        qw::CheckSipDigestResponse(p.Params, m.Method(), "secret");
      }
    }
  }
}

void CheckDigest(std::string_view bytes) {
  qw::TSipDigestParse p = qw::ParseSipDigest(bytes);
  if (p.Refusal != qw::TSipDigestRefusal::kNone) {
    CHECK(p.Params.Items().empty());
    return;
  }
  qw::TSipDigestParse again = qw::ParseSipDigest(p.Params.ToText());
  CHECK(again.Refusal == qw::TSipDigestRefusal::kNone);
  CHECK(again.Params.Items().size() == p.Params.Items().size());
  for (size_t i = 0; i < p.Params.Items().size(); ++i) {
    CHECK(again.Params.Items()[i].Value == p.Params.Items()[i].Value);
  }
  qw::TSipDigestResponse r = qw::ComputeSipDigestResponse(p.Params, "INVITE", "pw");
  if (r.Refusal == qw::TSipDigestRefusal::kNone) CHECK(r.Response.size() == 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The datagram in a buffer of its own size, so a read past it is caught.
  std::vector<char> datagram(data, data + size);
  std::string_view bytes(datagram.data(), datagram.size());
  CheckDigest(bytes);

  qw::TSipParseResult r = qw::ParseSipDatagram(bytes);
  CHECK(*qw::SipMalformedText(r.Reason));
  if (r.Reason != qw::TSipMalformed::kNone && r.Reason != qw::TSipMalformed::kShortBody) {
    CHECK(r.Verdict() == qw::TSipVerdict::kDrop);
    return 0;
  }
  qw::TSipMessage& m = r.Message;
  ReadEverything(m);
  if (r.Reason == qw::TSipMalformed::kShortBody) {
    CHECK(r.Verdict() ==
          (m.IsRequest() ? qw::TSipVerdict::kAnswerBadRequest : qw::TSipVerdict::kDrop));
    if (m.IsRequest()) {
      qw::TSipMessage answer = qw::MakeSipResponse(m, 400, "Bad Request", "t1");
      CHECK(qw::ParseSipDatagram(answer.ToText()).Reason == qw::TSipMalformed::kNone);
    }
    return 0;
  }
  CHECK(r.Message.Body().size() + r.DroppedBytes <= size);

  // Written out, it reads back well formed, and its text is then stable.
  std::string text = m.ToText();
  qw::TSipParseResult back = qw::ParseSipDatagram(text);
  if (text.size() <= qw::sip::kMaxDatagram) {
    CHECK(back.Reason == qw::TSipMalformed::kNone);
    CHECK(back.Message.ToText() == text);
    CHECK(back.Message.Body() == m.Body());
    CHECK(back.Message.CallId() == m.CallId());
  }

  // The edits of the proxy path, then the message must still read back.
  qw::TSipMessage edited = m;
  edited.RemoveUriParameter("user", "phone");
  edited.RemoveHeaders("Date");
  edited.MasqueradeForNat("203.0.113.7");
  uint32_t hops = edited.MaxForwards().value_or(70);
  edited.SetMaxForwards(hops > 0 ? hops - 1 : 0);
  edited.InsertHeader("Via", "SIP/2.0/UDP 203.0.113.7:5060;branch=z9hG4bKfuzz");
  edited.InsertHeader("Record-Route", "<sip:203.0.113.7:5060;lr>");
  if (auto route = edited.Routes(); route && !route->empty()) edited.RemoveFirstValue("Route");
  if (auto from = edited.From()) {
    from->Uri.Host = "carrier.example";
    edited.SetFrom(*from);
  }
  if (edited.IsRequest()) {
    if (auto uri = edited.RequestUri(); uri && uri->IsSip()) {
      uri->Host = "carrier.example";
      edited.SetRequestUri(*uri);
    }
  }
  std::string editedText = edited.ToText();
  if (editedText.size() <= qw::sip::kMaxDatagram) {
    qw::TSipParseResult e = qw::ParseSipDatagram(editedText);
    CHECK(e.Reason == qw::TSipMalformed::kNone);
    CHECK(e.Message.TopVia() && e.Message.TopVia()->Branch() == "z9hG4bKfuzz");
  }
  if (m.IsRequest()) {
    qw::TSipMessage answer = qw::MakeSipResponse(m, 401, "Unauthorized", "t1");
    answer.AddHeader("WWW-Authenticate",
                     qw::MakeSipDigestChallenge("quaywise", "n", "", true, false).ToText());
    CHECK(qw::ParseSipDatagram(answer.ToText()).Reason == qw::TSipMalformed::kNone);
  }
  return 0;
}
