#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// A mail that cannot be sent as it stands (a line break in a header, an address that is
// not one address). Nothing of it leaves.
class EMailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mail as the program holds it: Windows-1252 text.
struct TMailMessage {
  std::string from;        // one address, with or without a name shown before it
  std::string recipients;  // one or more addresses separated by "," or ";"
  std::string subject;
  std::string body;  // lines ended by CR LF, a lone CR or a lone LF
};

// One mailbox: "user@example.com" or "Name <user@example.com>" (the name may be quoted).
struct TMailbox {
  std::string name;  // Windows-1252; empty when none was given
  std::string address;
};

// The address forms accepted are those a shop types into a form: the local part is a
// dot-atom of RFC 5322 (no quoted local parts), the domain a dot-separated host name; both
// ASCII. Anything else, and CR, LF or NUL anywhere, raise EMailError naming what is wrong.
TMailbox ParseMailbox(std::string_view text);
// Items separated by "," or ";" outside quotes; blank items are skipped. Each item must be
// exactly one mailbox, and there must be at least one.
std::vector<TMailbox> ParseMailboxList(std::string_view text);

// A mail ready for the SMTP exchange.
struct TComposedMail {
  std::string envelopeFrom;             // the bare sender address
  std::vector<std::string> envelopeTo;  // the bare recipient addresses
  std::string text;                     // headers and body, lines ended by CR LF
};

// Builds the wire form of a message, after checking it (EMailError, as above; a subject
// holding CR, LF or NUL too). The text is UTF-8: a subject that is not plain ASCII goes
// as RFC 2047 encoded-words; the body is quoted-printable, or base64 when most of it would
// need escaping. date is the Date header's time; messageId the part of the Message-ID
// before its "@" (the sender's domain follows it).
TComposedMail ComposeMail(const TMailMessage& message, std::time_t date,
                          const std::string& messageId);

// The codings, for the tests and for whoever needs them alone.
std::string Base64Encode(std::string_view bytes);
std::string QuotedPrintableEncode(std::string_view utf8Text);  // lines ended by CR LF
std::string EncodeHeaderText(std::string_view utf8Text);       // one or more encoded-words
std::string MailDate(std::time_t when);                        // RFC 5322, local time

}  // namespace qw
