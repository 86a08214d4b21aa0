#include "platform/SoapClient.h"

#include <pugixml.hpp>

#include <sstream>
#include <string_view>

namespace qw {

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

// XML 1.0 section 2.2: of the control characters only tab, LF and CR may appear.
void CheckXmlText(const std::string& text, const std::string& name) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
      throw ESoapError("the value of " + name + " holds a control character");
  }
}

void Append(pugi::xml_node parent, const SoapElement& element) {
  CheckXmlText(element.name, "an element name");
  pugi::xml_node node = parent.append_child(element.name.c_str());
  if (element.children.empty()) {
    CheckXmlText(element.text, element.name);
    node.text().set(element.text.c_str());
  }
  for (const SoapElement& child : element.children) Append(node, child);
}

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children())
    if (child.type() == pugi::node_element && LocalName(child.name()) == name) return child;
  return {};
}

// The text inside an element, elements inside it included (a fault text may be marked up).
std::string InnerText(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node n : node.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
      text += n.value();
    else if (n.type() == pugi::node_element)
      text += InnerText(n);
  }
  return text;
}

}  // namespace

void SoapResponse::Add(std::string name, std::string text) {
  fields_.emplace_back(std::move(name), std::move(text));
}

std::optional<std::string> SoapResponse::Find(const std::string& name) const {
  for (const auto& [n, text] : fields_)
    if (n == name) return text;
  return std::nullopt;
}

TSoapClient::TSoapClient(std::string endpoint, std::string serviceNamespace, HttpOptions options)
    : endpoint_(std::move(endpoint)),
      namespace_(std::move(serviceNamespace)),
      options_(std::move(options)) {}

std::string TSoapClient::BuildEnvelope(const std::string& operation,
                                       const std::vector<SoapElement>& parameters) const {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = kEnvelopeNs;
  envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  pugi::xml_node body = envelope.append_child("soap:Body");
  CheckXmlText(namespace_, "the namespace");
  CheckXmlText(operation, "the operation");
  pugi::xml_node call = body.append_child(operation.c_str());
  call.append_attribute("xmlns") = namespace_.c_str();
  for (const SoapElement& p : parameters) Append(call, p);

  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  // pugixml writes CR as it is; written raw it would reach the service as LF. The raw
  // format puts no line breaks of its own, so every CR here is a value's.
  std::string xml;
  for (char c : out.str()) {
    if (c == '\r')
      xml += "&#13;";
    else
      xml += c;
  }
  return xml;
}

SoapResponse TSoapClient::ParseAnswer(const std::string& operation, long status,
                                      const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  pugi::xml_node envelope = parsed ? doc.document_element() : pugi::xml_node();
  pugi::xml_node soapBody = envelope && LocalName(envelope.name()) == "Envelope"
                                ? ChildByLocalName(envelope, "Body")
                                : pugi::xml_node();
  if (soapBody) {
    if (pugi::xml_node fault = ChildByLocalName(soapBody, "Fault"))
      throw ESoapFault(InnerText(ChildByLocalName(fault, "faultcode")),
                       InnerText(ChildByLocalName(fault, "faultstring")));
  }
  if (status != 200) throw ESoapError("HTTP status " + std::to_string(status));
  if (!soapBody) throw ESoapError("the answer is not a SOAP envelope");
  pugi::xml_node response = ChildByLocalName(soapBody, operation + "Response");
  if (!response) throw ESoapError("the answer holds no " + operation + "Response");
  SoapResponse result;
  for (pugi::xml_node child : response.children())
    if (child.type() == pugi::node_element)
      result.Add(std::string(LocalName(child.name())), InnerText(child));
  return result;
}

SoapResponse TSoapClient::Call(const std::string& operation,
                               const std::vector<SoapElement>& parameters) const {
  std::string request = BuildEnvelope(operation, parameters);
  std::vector<std::string> headers = {"Content-Type: text/xml; charset=utf-8",
                                      "SOAPAction: \"" + namespace_ + operation + "\""};
  HttpAnswer answer;
  try {
    answer = HttpPost(endpoint_, request, headers, options_);
  } catch (const EHttpError& e) {
    throw ESoapError(e.what());
  }
  return ParseAnswer(operation, answer.status, answer.body);
}

}  // namespace qw
