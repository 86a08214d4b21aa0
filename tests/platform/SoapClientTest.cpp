#include "platform/SoapClient.h"

#include <pugixml.hpp>

#include <chrono>

#include <gtest/gtest.h>

#include "support/OutsidePeers.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

const std::string kNs = "http://users.test/ws/";

std::string Envelope(const std::string& inside) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body>" +
         inside + "</soap:Body></soap:Envelope>";
}

TEST(SoapClient, TheRequestEnvelope) {
  TSoapClient client("http://127.0.0.1:1/x", kNs);
  std::string xml = client.BuildEnvelope(
      "Op", {SoapElement::Group("softPar", {SoapElement::Text("codiceUtente", "C<1>&\"")}),
             SoapElement::Text("testo", "riga 1\r\rriga 2\n\tfine caff\xC3\xA8")});
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << xml;
  EXPECT_EQ(xml.find('\r'), std::string::npos) << "CR goes as a reference";

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  pugi::xml_node envelope = doc.document_element();
  EXPECT_STREQ(envelope.name(), "soap:Envelope");
  EXPECT_STREQ(envelope.attribute("xmlns:soap").value(),
               "http://schemas.xmlsoap.org/soap/envelope/");
  pugi::xml_node op = envelope.child("soap:Body").child("Op");
  ASSERT_TRUE(op);
  EXPECT_EQ(op.attribute("xmlns").value(), kNs);
  EXPECT_STREQ(op.child("softPar").child("codiceUtente").text().get(), "C<1>&\"");
  // What the receiver reads: the CRs survive (a parser would turn a raw CR into LF).
  EXPECT_STREQ(op.child("testo").text().get(), "riga 1\r\rriga 2\n\tfine caff\xC3\xA8");
  EXPECT_EQ(std::string(op.first_child().name()), "softPar") << "parameters in order";
}

TEST(SoapClient, ControlCharactersCannotGoIntoXml) {
  TSoapClient client("http://127.0.0.1:1/x", kNs);
  for (std::string bad : {std::string("a\x01"), std::string("a\0b", 3), std::string("\x1B[0m")})
    EXPECT_THROW(client.BuildEnvelope("Op", {SoapElement::Text("testo", bad)}), ESoapError);
}

TEST(SoapClient, AnswersFaultsAndWhatIsNoAnswer) {
  SoapResponse r = TSoapClient::ParseAnswer(
      "Op", 200,
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<OpResponse xmlns=\"urn:x\"><OpResult>ciao &amp; caff\xC3\xA8</OpResult>"
      "<count> 12 </count><empty/></OpResponse></s:Body></s:Envelope>");
  EXPECT_EQ(r.Find("OpResult"), "ciao & caff\xC3\xA8");
  EXPECT_EQ(r.Find("count"), " 12 ");
  EXPECT_EQ(r.Find("empty"), "");
  EXPECT_EQ(r.Find("missing"), std::nullopt);

  const std::string fault = Envelope(
      "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Utente <b>sconosciuto</b>"
      "</faultstring></soap:Fault>");
  for (long status : {500L, 200L}) {
    try {
      TSoapClient::ParseAnswer("Op", status, fault);
      ADD_FAILURE() << "a fault was taken for an answer";
    } catch (const ESoapFault& f) {
      EXPECT_EQ(f.faultCode, "soap:Client");
      EXPECT_EQ(f.faultString, "Utente sconosciuto");
    }
  }

  struct Case {
    const char* label;
    long status;
    std::string body;
  } noAnswers[] = {
      {"500 without a fault", 500, "<html><body>Internal error</body></html>"},
      {"404", 404, Envelope("<OpResponse/>")},
      {"not XML", 200, "this is not XML <"},
      {"empty", 200, ""},
      {"another root", 200, "<Envelope2><Body><OpResponse/></Body></Envelope2>"},
      {"another operation", 200, Envelope("<OtherResponse/>")},
      {"no body", 200, "<soap:Envelope xmlns:soap=\"urn:s\"/>"},
  };
  for (const auto& c : noAnswers) {
    try {
      TSoapClient::ParseAnswer("Op", c.status, c.body);
      ADD_FAILURE() << c.label;
    } catch (const ESoapFault&) {
      ADD_FAILURE() << c.label << ": not a fault";
    } catch (const ESoapError&) {
    }
  }
}

TEST(SoapClient, TheAnswerCannotDeclareEntities) {
  const std::string body =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY y \"expanded\">]>" +
      Envelope("<OpResponse><OpResult>&x;&y;</OpResult></OpResponse>").substr(38);
  std::string result;
  try {
    result = TSoapClient::ParseAnswer("Op", 200, body).Find("OpResult").value_or("");
  } catch (const ESoapError&) {
  }
  EXPECT_EQ(result.find("root:"), std::string::npos);
  EXPECT_EQ(result.find("expanded"), std::string::npos);
}

TEST(SoapClient, CallsTheStubService) {
  std::string missing = test::PeersMissing(false);
  if (!missing.empty()) GTEST_SKIP() << missing;
  test::TempDir dir;
  test::WebServiceStub stub(dir);
  ASSERT_TRUE(stub.Started()) << stub.Log();
  HttpOptions options;
  options.timeout = 20s;
  TSoapClient client(stub.Url("/ip/203.0.113.8"), kNs, options);
  EXPECT_EQ(client.Call("GetMyIpAddress", {}).Find("GetMyIpAddressResult"), " 203.0.113.8 ");
  TSoapClient faulty(stub.Url("/fault/Credito%20esaurito"), kNs, options);
  EXPECT_THROW(faulty.Call("RichiestaInvioSMS", {}), ESoapFault);
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].soapAction, "\"" + kNs + "GetMyIpAddress\"");
  EXPECT_EQ(requests[0].contentType, "text/xml; charset=utf-8");
  EXPECT_NE(requests[0].body.find("<GetMyIpAddress xmlns=\"" + kNs + "\""), std::string::npos)
      << requests[0].body;
}

}  // namespace
}  // namespace qw
