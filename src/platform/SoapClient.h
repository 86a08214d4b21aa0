#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/HttpClient.h"

namespace qw {

// A call that got no usable answer: the HTTP exchange failed, the status was neither 200
// nor a fault, or the answer was not the expected SOAP envelope.
class ESoapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service answered with a SOAP fault.
class ESoapFault : public ESoapError {
 public:
  ESoapFault(std::string code, std::string text)
      : ESoapError("SOAP fault " + code + ": " + text),
        faultCode(std::move(code)),
        faultString(std::move(text)) {}
  std::string faultCode;
  std::string faultString;
};

// One element of a request: a text value, or elements inside it. Names and texts are UTF-8.
struct SoapElement {
  std::string name;
  std::string text;
  std::vector<SoapElement> children;

  static SoapElement Text(std::string name, std::string text) {
    return {std::move(name), std::move(text), {}};
  }
  static SoapElement Group(std::string name, std::vector<SoapElement> children) {
    return {std::move(name), {}, std::move(children)};
  }
};

// The elements of an operation's response element, by local name: their texts (UTF-8).
class SoapResponse {
 public:
  void Add(std::string name, std::string text);
  // The text of the first element of that name; nullopt when there is none.
  std::optional<std::string> Find(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A client of one SOAP 1.1 service (document/literal, UTF-8) over HttpPost.
//
// Request: an Envelope whose Body holds one element named after the operation, in the
// service's namespace, with the parameters as child elements in order. The SOAPAction
// header is the namespace followed by the operation's name, in double quotes.
// Answer: status 200 with the element operation + "Response" in the Body; a Fault in the
// Body (normally with status 500) raises ESoapFault with its faultcode and faultstring.
// The parser expands no entity beyond XML's own five and character references, and reads
// no document type: an answer cannot make us fetch or include anything.
//
// Texts holding characters that XML 1.0 cannot carry (control characters other than tab,
// CR and LF) raise ESoapError before anything is sent. CR is sent as a character reference,
// so that it survives the receiver's line-end normalisation. Safe from any thread (one
// exchange per call); blocks for the exchange, bounded by the options' time-outs.
class TSoapClient {
 public:
  TSoapClient(std::string endpoint, std::string serviceNamespace, HttpOptions options = {});

  SoapResponse Call(const std::string& operation, const std::vector<SoapElement>& parameters) const;

  // The request's XML text (tests).
  std::string BuildEnvelope(const std::string& operation,
                            const std::vector<SoapElement>& parameters) const;
  // Reads an answer's XML text (tests); status is the HTTP status it came with.
  static SoapResponse ParseAnswer(const std::string& operation, long status,
                                  const std::string& body);

 private:
  std::string endpoint_;
  std::string namespace_;
  HttpOptions options_;
};

}  // namespace qw
