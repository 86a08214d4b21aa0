#pragma once

// RADIUS packets (RFC 2865, accounting RFC 2866, Disconnect-Request RFC 5176,
// Message-Authenticator RFC 3579). All multi-byte numbers are in network order.
//
//   offset  size  field
//   0       1     code
//   1       1     identifier
//   2       2     length of the whole packet, 20 to 4096
//   4       16    authenticator
//   20      ...   attributes, one after the other, up to length
//
// Attribute: type (1), length (1, header included, 2 to 255), value (length - 2 bytes).
// Vendor-Specific (26): type, length, vendor id (4), vendor type (1), vendor length (1,
// vendor header included), vendor value.
//
// A received datagram is checked whole by CheckRadiusDatagram before a packet is made of
// it: after that every attribute walk stays inside the packet's length. The cursor getters
// still check each attribute's own length, so a packet built by hand cannot be read past.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qw {

namespace radius {
constexpr size_t kBufferSize = 4352;
constexpr size_t kHeaderLength = 20;  // RFC 2865 §3: minimum length 20
constexpr size_t kMaxLength = 4096;   // RFC 2865 §3: maximum length 4096
constexpr size_t kMaxValue = 253;
constexpr size_t kMaxPassword = 128;  // RFC 2865 §5.2

enum Code : uint8_t {
  kAccessRequest = 1,
  kAccessAccept = 2,
  kAccessReject = 3,
  kAccountingRequest = 4,
  kAccountingResponse = 5,
  kAccessChallenge = 11,
  kStatusServer = 12,
  kStatusClient = 13,
  kDisconnectRequest = 40,
  kDisconnectAck = 41,
  kDisconnectNak = 42,
};

enum Attribute : uint8_t {
  kUserName = 1,
  kUserPassword = 2,
  kChapPassword = 3,
  kNasIpAddress = 4,
  kFramedIpAddress = 8,
  kReplyMessage = 18,
  kState = 24,
  kClass = 25,
  kVendorSpecific = 26,
  kSessionTimeout = 27,
  kIdleTimeout = 28,
  kCallingStationId = 31,
  kNasIdentifier = 32,
  kProxyState = 33,
  kAcctStatusType = 40,
  kAcctInputOctets = 42,
  kAcctOutputOctets = 43,
  kAcctSessionId = 44,
  kAcctSessionTime = 46,
  kAcctInputGigawords = 52,
  kAcctOutputGigawords = 53,
  kEventTimestamp = 55,
  kChapChallenge = 60,
  kMessageAuthenticator = 80,
};
}  // namespace radius

using TRadiusAuthenticator = std::array<uint8_t, 16>;

// Why a datagram is not a RADIUS packet; the log and the tests share these names.
enum class TRadiusMalformed {
  kNone,
  kShorterThanHeader,
  kLengthBelowMinimum,
  kLengthAboveMaximum,
  kLengthPastDatagram,
  kAttributeHeaderPastEnd,
  kAttributeLengthBelowTwo,
  kAttributePastEnd,
  kVendorAttributeTooShort,
  kMessageAuthenticatorLength,
};
const char* RadiusMalformedText(TRadiusMalformed reason);

// Checks the framing of a datagram: its length field against the datagram (bytes after
// the length field's end are ignored, RFC 2865 §3) and the whole attribute list walked to
// the exact end.
TRadiusMalformed CheckRadiusDatagram(const uint8_t* data, size_t size);

// A shared secret. An empty one hides and signs nothing.
class TRadiusSecret {
 public:
  TRadiusSecret() = default;
  explicit TRadiusSecret(std::string text) : text_(std::move(text)) {}
  // -1 when the secret is empty.
  int Get(std::string& text) const;
  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }

 private:
  std::string text_;
};

class TRadiusPacket;

// A cursor on one attribute of a packet. Operations on an invalid cursor fail with -1
// (setters) or read 0 / nothing (getters). A value is completed by exactly one setter after
// TRadiusPacket::AddAttribute (for type 26 after SetVendorId and SetVendorType); a setter
// grows the packet, or fails with -1 when the packet cannot grow.
class TRadiusAttribute {
 public:
  void Position(TRadiusPacket* packet, int offset);
  int GetOffset() const { return offset_; }
  bool Valid() const {
    return packet_ != nullptr && offset_ >= static_cast<int>(radius::kHeaderLength);
  }
  int ValueOffset() const { return offset_ + 2; }

  uint8_t GetType() const;
  int SetType(uint8_t type);
  uint8_t GetLength() const;
  int SetLength(uint8_t length);
  const char* GetTypeName() const;

  uint32_t GetInteger() const;
  int SetInteger(uint32_t value);
  uint32_t GetAddress() const;  // the 4 bytes as they are (network order)
  int SetAddress(uint32_t address);
  int GetString(std::string& text) const;
  int SetString(std::string_view text);
  uint8_t GetChapIdent() const;
  int GetChapResponse(std::string& text) const;

  uint32_t GetVendorId() const;
  int SetVendorId(uint32_t id);
  uint8_t GetVendorType() const;
  int SetVendorType(uint8_t type);
  int SetVendorLength(uint8_t length);
  int SetVendorInteger(uint32_t value);
  int GetVendorString(std::string& text) const;
  int SetVendorString(std::string_view text);

  // User-Password hidden with the packet's secret (RFC 2865 §5.2); at most 128 bytes.
  int SetPassword(std::string_view text);
  // Read back with secret, else the packet's own; without any secret, the clear text
  // cached when it was written here. -1 when none of these can give it.
  int GetPassword(std::string& text, const TRadiusSecret* secret = nullptr) const;

 private:
  const uint8_t* Value() const;
  uint8_t* MutableValue();
  bool Grow(int n);

  TRadiusPacket* packet_ = nullptr;
  int offset_ = 0;
};

// Sends the bytes of a reply back to where its request came from (the receiving socket
// and the sender's endpoint); empty for packets made here.
using TRadiusReplyBinding = std::function<void(std::string_view bytes)>;

// One packet in its wire form. Used by one thread at a time.
class TRadiusPacket {
 public:
  TRadiusPacket() { Init(0); }
  // A new request: a fresh random request authenticator (RFC 2865 §3), secret not owned.
  TRadiusPacket(uint8_t code, const TRadiusSecret* secret);
  // A checked datagram (CheckRadiusDatagram passed) with the binding of its receiver.
  static TRadiusPacket CreateReceived(TRadiusReplyBinding binding, const uint8_t* data,
                                      size_t size);
  // A reply: the request's binding, identifier, secret and authenticator, and its
  // Proxy-State attributes in order (RFC 2865 §5.33). With authenticatorFirst the reply
  // starts with its Message-Authenticator, to be filled when it is sent signed.
  static TRadiusPacket CreateReply(uint8_t code, const TRadiusPacket& request,
                                   bool authenticatorFirst = false);

  void Init(uint8_t code);

  uint8_t GetCode() const { return buffer_[0]; }
  void SetCode(uint8_t code) { buffer_[0] = code; }
  static const char* CodeName(uint8_t code);
  const char* GetCodeName() const { return CodeName(GetCode()); }
  uint8_t GetIdentifier() const { return buffer_[1]; }
  void SetIdentifier(uint8_t id) { buffer_[1] = id; }
  uint16_t GetLength() const;
  void SetLength(uint16_t length);
  TRadiusAuthenticator GetAuthenticator() const;
  void SetAuthenticator(const TRadiusAuthenticator& authenticator);
  // Where SendOnBinding sends (a received request's, set once it is to be answered).
  void SetBinding(TRadiusReplyBinding binding) { binding_ = std::move(binding); }
  const TRadiusSecret* GetSecret() const { return secret_; }
  void SetSecret(const TRadiusSecret* secret) { secret_ = secret; }
  // The packet's bytes, 0 to its length.
  std::string_view Bytes() const;
  uint8_t* Buffer() { return buffer_.data(); }
  const uint8_t* Buffer() const { return buffer_.data(); }

  // -1 and nothing changed when the length would pass 4096.
  int GrowLength(int n);

  int FirstAttribute(TRadiusAttribute& cursor);
  int NextAttribute(TRadiusAttribute& cursor);
  int FindAttribute(uint8_t type, TRadiusAttribute& cursor);
  int FindVendorAttribute(uint32_t vendorId, uint8_t vendorType, TRadiusAttribute& cursor);
  // The cursor at the end with the type written; the length grows when a value is set.
  int AddAttribute(uint8_t type, TRadiusAttribute& cursor);
  // The value of the first attribute of that type, when there is one.
  std::optional<std::string> StringAttribute(uint8_t type);

  void ComputeResponseAuthenticator(const TRadiusSecret* secret = nullptr);
  void ComputeRequestAuthenticator(const TRadiusSecret* secret = nullptr);

  // Message-Authenticator (RFC 3579 §3.2): HMAC-MD5 keyed with the secret over the packet
  // with the attribute's value zeroed. Requests of accounting and disconnect are signed with
  // a zero authenticator field; replies with the request's authenticator in that field.
  bool HasMessageAuthenticator();
  int AddMessageAuthenticator();
  // Fills the Message-Authenticator, if any, with authenticatorField in the header.
  void SignMessageAuthenticator(const TRadiusAuthenticator& authenticatorField,
                                const TRadiusSecret& secret);
  // True when there is none, or it matches (compared in constant time).
  bool CheckMessageAuthenticator(const TRadiusAuthenticator& authenticatorField,
                                 const TRadiusSecret& secret);
  // A request of ours made ready to send: its Message-Authenticator and, for accounting
  // and disconnect requests, its request authenticator.
  void SignRequest();

  // One datagram from a new socket; failures are swallowed. Result 0.
  int SendTo(const std::string& host, uint16_t port);
  // Sends and waits for the answer that matches (identifier, response authenticator with
  // this packet's secret, Message-Authenticator when present), retransmitting the same
  // datagram after each try's timeout. Anything else received is discarded. None after the
  // last try or on any failure. Blocks its caller: never call it holding ServerLock.
  std::optional<TRadiusPacket> SendAndWait(
      const std::string& host, uint16_t port, int tries = 3,
      std::chrono::milliseconds perTry = std::chrono::milliseconds(3000));
  // compute: the response authenticator (and Message-Authenticator) with the packet's
  // secret first. Then the bytes go out through the reply binding.
  void SendOnBinding(bool compute);

  // A readable dump, lines ended by CR LF. User-Password and CHAP-Password are masked.
  std::string DumpToText();

 private:
  friend class TRadiusAttribute;

  const TRadiusSecret* secret_ = nullptr;
  TRadiusReplyBinding binding_;
  std::string cachedPassword_;  // clear text of the last User-Password written here
  int cachedPasswordOffset_ = 0;
  std::array<uint8_t, radius::kBufferSize> buffer_{};
};

// MD5 over the packet bytes with a given authenticator field, followed by the secret: the
// response authenticator of a reply to a request carrying requestAuthenticator (RFC 2865
// §3) or, with 16 zero bytes, the request authenticator of accounting (RFC 2866 §3).
TRadiusAuthenticator RadiusAuthenticatorOver(std::string_view packet,
                                             const TRadiusAuthenticator& field,
                                             const TRadiusSecret& secret);
// Constant-time equality of two byte strings of the same length.
bool RadiusBytesEqual(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace qw
