#include "platform/MailMessage.h"

#include <array>
#include <cstdio>

#include "platform/AsciiText.h"
#include "platform/Cp1252Text.h"

namespace qw {

namespace {

constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);
constexpr size_t kMaxAddress = 254;  // RFC 5321 4.5.3.1: path and local part limits
constexpr size_t kMaxLocalPart = 64;
// An encoded-word carries at most this many bytes, so that a header line holding it stays
// within RFC 2047's 76 characters.
constexpr size_t kEncodedWordBytes = 39;
constexpr size_t kLineLimit = 76;  // RFC 2045 6.7 and 6.8

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// RFC 5322 3.2.3 atext.
bool IsAtext(char c) {
  return ascii::IsAlnum(c) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!ascii::IsAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

void CheckAddress(std::string_view address, std::string_view item) {
  auto at = address.rfind('@');
  bool ok = at != std::string_view::npos && address.size() <= kMaxAddress && at <= kMaxLocalPart &&
            IsDotAtom(address.substr(0, at)) && IsHostName(address.substr(at + 1));
  if (!ok) throw EMailError(Quoted(item) + " is not one mail address");
}

// The name before "<": quoted (backslash escapes undone) or plain words.
std::string ParseDisplayName(std::string_view name, std::string_view item) {
  name = TrimBlanks(name);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) {
        out += name[++i];
      } else if (name[i] == '"' || name[i] == '\\') {
        throw EMailError(Quoted(item) + " is not one mail address");
      } else {
        out += name[i];
      }
    }
    return out;
  }
  if (name.find_first_of("()<>[]:;@\\,\"") != std::string_view::npos)
    throw EMailError(Quoted(item) + " is not one mail address");
  return std::string(name);
}

void CheckNoLineBreak(std::string_view text, const char* what) {
  if (text.find_first_of(kLineBreakOrNul) != std::string_view::npos)
    throw EMailError(std::string("a line break or NUL in the ") + what);
}

// Splits at "," and ";" outside double quotes.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(text.substr(start));
  return items;
}

bool IsPlainHeaderText(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return s.find("=?") == std::string_view::npos;
}

// A name as a header shows it: bare words, a quoted string, or encoded-words.
std::string HeaderName(const std::string& name) {
  if (name.empty()) return {};
  std::string utf8 = cp1252::ToUtf8(name);
  if (!IsPlainHeaderText(utf8)) return EncodeHeaderText(utf8);
  bool atoms = true;
  for (char c : utf8)
    if (!IsAtext(c) && c != ' ') atoms = false;
  if (atoms) return utf8;
  std::string quoted = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string HeaderMailbox(const TMailbox& box) {
  std::string name = HeaderName(box.name);
  return name.empty() ? box.address : name + " <" + box.address + ">";
}

// Lines of the text, at CR LF, lone CR or lone LF; the text's last line break adds none.
std::vector<std::string_view> BodyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size() || lines.empty()) lines.push_back(text.substr(start));
  return lines;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  for (std::string_view line : BodyLines(text)) {
    out += line;
    out += "\r\n";
  }
  return out;
}

bool NeedsEscape(unsigned char c) {
  return c == '=' || (c < 0x20 && c != '\t') || c > 0x7E;
}

std::string Base64Lines(std::string_view bytes) {
  std::string encoded = Base64Encode(bytes);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += kLineLimit) {
    out += encoded.substr(i, kLineLimit);
    out += "\r\n";
  }
  return out;
}

}  // namespace

TMailbox ParseMailbox(std::string_view text) {
  CheckNoLineBreak(text, "mail address");
  std::string_view item = TrimBlanks(text);
  TMailbox box;
  auto open = item.find('<');
  if (open == std::string_view::npos) {
    box.address = std::string(item);
  } else {
    auto close = item.find('>', open);
    if (close == std::string_view::npos || close + 1 != item.size())
      throw EMailError(Quoted(item) + " is not one mail address");
    box.name = ParseDisplayName(item.substr(0, open), item);
    box.address = std::string(TrimBlanks(item.substr(open + 1, close - open - 1)));
  }
  CheckAddress(box.address, item);
  return box;
}

std::vector<TMailbox> ParseMailboxList(std::string_view text) {
  CheckNoLineBreak(text, "mail addresses");
  std::vector<TMailbox> boxes;
  for (std::string_view item : SplitList(text))
    if (!TrimBlanks(item).empty()) boxes.push_back(ParseMailbox(item));
  if (boxes.empty()) throw EMailError("no recipient");
  return boxes;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string QuotedPrintableEncode(std::string_view utf8Text) {
  std::string out;
  for (std::string_view line : BodyLines(utf8Text)) {
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      // Blanks before a line break and a dot opening a line are escaped too: transports may
      // strip the one and treat the other as the end of the data.
      bool escape = NeedsEscape(c) || (last && IsBlank(line[i])) || (column == 0 && c == '.');
      std::string token;
      if (escape) {
        token = "=";
        ascii::AppendHexByte(token, c);
      } else {
        token = static_cast<char>(c);
      }
      // Room for a soft break "=" unless this token ends the line.
      size_t room = last ? kLineLimit : kLineLimit - 1;
      if (column + token.size() > room) {
        out += "=\r\n";
        column = 0;
        if (c == '.' && !escape) token = "=2E";
      }
      out += token;
      column += token.size();
    }
    out += "\r\n";
  }
  return out;
}

std::string EncodeHeaderText(std::string_view utf8Text) {
  std::string out;
  size_t i = 0;
  while (i < utf8Text.size()) {
    size_t end = std::min(i + kEncodedWordBytes, utf8Text.size());
    // Never split a UTF-8 sequence between two words (RFC 2047 5: each word stands alone).
    while (end < utf8Text.size() && end > i &&
           (static_cast<unsigned char>(utf8Text[end]) & 0xC0) == 0x80)
      --end;
    if (end == i) end = std::min(i + kEncodedWordBytes, utf8Text.size());
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(utf8Text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string MailDate(std::time_t when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::localtime_r(&when, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, offset / 60, offset % 60);
  return buf;
}

TComposedMail ComposeMail(const TMailMessage& message, std::time_t date,
                          const std::string& messageId) {
  CheckNoLineBreak(message.subject, "subject");
  TMailbox from = ParseMailbox(message.from);
  std::vector<TMailbox> to = ParseMailboxList(message.recipients);

  TComposedMail mail;
  mail.envelopeFrom = from.address;
  for (const TMailbox& box : to) mail.envelopeTo.push_back(box.address);

  std::string subject = cp1252::ToUtf8(message.subject);
  // A plain subject stays readable; a long one is encoded so that it can be folded.
  if (!IsPlainHeaderText(subject) || subject.size() > 900) subject = EncodeHeaderText(subject);
  std::string toHeader;
  for (const TMailbox& box : to)
    toHeader += (toHeader.empty() ? "" : ",\r\n ") + HeaderMailbox(box);

  std::string body = WithCrLf(cp1252::ToUtf8(message.body));
  size_t escapes = 0;
  for (char c : body)
    if (NeedsEscape(static_cast<unsigned char>(c)) && c != '\r' && c != '\n') ++escapes;
  bool base64 = escapes * 3 > body.size();

  std::string& t = mail.text;
  t += "Date: " + MailDate(date) + "\r\n";
  t += "From: " + HeaderMailbox(from) + "\r\n";
  t += "To: " + toHeader + "\r\n";
  t += "Subject: " + subject + "\r\n";
  t += "Message-ID: <" + messageId + "@" + from.address.substr(from.address.rfind('@') + 1) +
       ">\r\n";
  t += "MIME-Version: 1.0\r\n";
  t += "Content-Type: text/plain; charset=UTF-8\r\n";
  t += std::string("Content-Transfer-Encoding: ") + (base64 ? "base64" : "quoted-printable") +
       "\r\n\r\n";
  t += base64 ? Base64Lines(body) : QuotedPrintableEncode(body);
  return mail;
}

}  // namespace qw
