#include "aaa/RadiusPacket.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "CommonQuaywise/Md5.h"
#include "platform/Random.h"
#include "platform/UdpSocket.h"

namespace qw {

namespace {

using namespace radius;

constexpr const char* kTypeNames[64] = {"unknown",
                                        "User-Name",
                                        "User-Password",
                                        "CHAP-Password",
                                        "NAS-IP-Address",
                                        "NAS-Port",
                                        "Service-Type",
                                        "Framed-Protocol",
                                        "Framed-IP-Address",
                                        "Framed-IP-Netmask",
                                        "Framed-Routing",
                                        "Filter-Id",
                                        "Framed-MTU",
                                        "Framed-Compression",
                                        "Login-IP-Host",
                                        "Login-Service",
                                        "Login-TCP-Port",
                                        "unknown",
                                        "Reply-Message",
                                        "Callback-Number",
                                        "Callback-Id",
                                        "unknown",
                                        "Framed-Route",
                                        "Framed-IPX-Network",
                                        "State",
                                        "Class",
                                        "Vendor-Specific",
                                        "Session-Timeout",
                                        "Idle-Timeout",
                                        "Termination-Action",
                                        "Called-Station-Id",
                                        "Calling-Station-Id",
                                        "NAS-Identifier",
                                        "Proxy-State",
                                        "Login-LAT-Service",
                                        "Login-LAT-Node",
                                        "Login-LAT-Group",
                                        "Framed-AppleTalk-Link",
                                        "Framed-AppleTalk-Network",
                                        "Framed-AppleTalk-Zone",
                                        "Acct-Status-Type",
                                        "Acct-Delay-Time",
                                        "Acct-Input-Octets",
                                        "Acct-Output-Octets",
                                        "Acct-Session-Id",
                                        "Acct-Authentic",
                                        "Acct-Session-Time",
                                        "Acct-Input-Packets",
                                        "Acct-Output-Packets",
                                        "Acct-Terminate-Cause",
                                        "Acct-Multi-Session-Id",
                                        "Acct-Link-Count",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "unknown",
                                        "CHAP-Challenge",
                                        "NAS-Port-Type",
                                        "Port-Limit",
                                        "Login-LAT-Port"};

uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// MD5(secret + block), the key stream of one password block (RFC 2865 §5.2).
TMD5Digest PasswordKey(const std::string& secret, const uint8_t* chain) {
  TMD5Context ctx;
  ctx.Update(secret);
  ctx.Update(chain, 16);
  return ctx.Final();
}

bool IntegerDumpType(uint8_t t) {
  static constexpr uint8_t kTypes[] = {5,  6,  7,  10, 12, 13, 15, 16, 23, 27, 28, 29, 37,
                                       38, 40, 41, 42, 43, 45, 46, 47, 48, 49, 51, 61, 62};
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

bool AddressDumpType(uint8_t t) {
  return t == 4 || t == 8 || t == 9 || t == 14;
}

std::string Printable(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (p[i] >= 32 && p[i] <= 122) ? char(p[i]) : '.';
  return out;
}

std::string HexBytes(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x} ", p[i]);
  return out;
}

}  // namespace

const char* RadiusMalformedText(TRadiusMalformed reason) {
  switch (reason) {
    case TRadiusMalformed::kNone:
      return "well formed";
    case TRadiusMalformed::kShorterThanHeader:
      return "shorter than the 20-byte header";
    case TRadiusMalformed::kLengthBelowMinimum:
      return "length field below 20";
    case TRadiusMalformed::kLengthAboveMaximum:
      return "length field above 4096";
    case TRadiusMalformed::kLengthPastDatagram:
      return "length field past the datagram";
    case TRadiusMalformed::kAttributeHeaderPastEnd:
      return "attribute header past the end";
    case TRadiusMalformed::kAttributeLengthBelowTwo:
      return "attribute length below 2";
    case TRadiusMalformed::kAttributePastEnd:
      return "attribute past the end";
    case TRadiusMalformed::kVendorAttributeTooShort:
      return "vendor attribute too short";
    case TRadiusMalformed::kMessageAuthenticatorLength:
      return "Message-Authenticator not 16 bytes";
  }
  return "unknown";
}

TRadiusMalformed CheckRadiusDatagram(const uint8_t* data, size_t size) {
  if (size < kHeaderLength) return TRadiusMalformed::kShorterThanHeader;
  size_t length = ReadU16(data + 2);
  if (length < kHeaderLength) return TRadiusMalformed::kLengthBelowMinimum;
  if (length > kMaxLength) return TRadiusMalformed::kLengthAboveMaximum;
  if (length > size) return TRadiusMalformed::kLengthPastDatagram;
  for (size_t at = kHeaderLength; at < length;) {
    if (at + 2 > length) return TRadiusMalformed::kAttributeHeaderPastEnd;
    uint8_t type = data[at];
    size_t attrLength = data[at + 1];
    if (attrLength < 2) return TRadiusMalformed::kAttributeLengthBelowTwo;
    if (at + attrLength > length) return TRadiusMalformed::kAttributePastEnd;
    if (type == kVendorSpecific && attrLength < 6) {
      return TRadiusMalformed::kVendorAttributeTooShort;
    }
    if (type == kMessageAuthenticator && attrLength != 18) {
      return TRadiusMalformed::kMessageAuthenticatorLength;
    }
    at += attrLength;
  }
  return TRadiusMalformed::kNone;
}

int TRadiusSecret::Get(std::string& text) const {
  if (text_.empty()) return -1;
  text = text_;
  return 0;
}

bool RadiusBytesEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

TRadiusAuthenticator RadiusAuthenticatorOver(std::string_view packet,
                                             const TRadiusAuthenticator& field,
                                             const TRadiusSecret& secret) {
  TMD5Context ctx;
  ctx.Update(packet.substr(0, 4));
  ctx.Update(field.data(), field.size());
  if (packet.size() > kHeaderLength) ctx.Update(packet.substr(kHeaderLength));
  ctx.Update(secret.Text());
  return ctx.Final();
}

// ---- TRadiusAttribute ----

void TRadiusAttribute::Position(TRadiusPacket* packet, int offset) {
  packet_ = packet;
  offset_ = offset;
}

uint8_t TRadiusAttribute::GetType() const {
  return Valid() ? packet_->buffer_[offset_] : 0;
}

int TRadiusAttribute::SetType(uint8_t type) {
  if (!Valid()) return -1;
  packet_->buffer_[offset_] = type;
  return 0;
}

uint8_t TRadiusAttribute::GetLength() const {
  return Valid() ? packet_->buffer_[offset_ + 1] : 0;
}

int TRadiusAttribute::SetLength(uint8_t length) {
  if (!Valid()) return -1;
  packet_->buffer_[offset_ + 1] = length;
  return 0;
}

const char* TRadiusAttribute::GetTypeName() const {
  uint8_t t = GetType();
  return t < 64 ? kTypeNames[t] : "unknown";
}

const uint8_t* TRadiusAttribute::Value() const {
  return packet_->buffer_.data() + offset_ + 2;
}
uint8_t* TRadiusAttribute::MutableValue() {
  return packet_->buffer_.data() + offset_ + 2;
}

bool TRadiusAttribute::Grow(int n) {
  return Valid() && packet_->GrowLength(n) == 0;
}

uint32_t TRadiusAttribute::GetInteger() const {
  return Valid() && GetLength() >= 6 ? ReadU32(Value()) : 0;
}

int TRadiusAttribute::SetInteger(uint32_t value) {
  if (!Grow(6)) return -1;
  SetLength(6);
  WriteU32(MutableValue(), value);
  return 0;
}

uint32_t TRadiusAttribute::GetAddress() const {
  uint32_t a = 0;
  if (Valid() && GetLength() >= 6) std::memcpy(&a, Value(), 4);
  return a;
}

int TRadiusAttribute::SetAddress(uint32_t address) {
  if (!Grow(6)) return -1;
  SetLength(6);
  std::memcpy(MutableValue(), &address, 4);
  return 0;
}

int TRadiusAttribute::GetString(std::string& text) const {
  if (!Valid() || GetLength() < 2) return -1;
  text.assign(reinterpret_cast<const char*>(Value()), GetLength() - 2);
  return 0;
}

int TRadiusAttribute::SetString(std::string_view text) {
  if (text.empty() || text.size() > kMaxValue) return -1;
  if (!Grow(static_cast<int>(text.size()) + 2)) return -1;
  SetLength(static_cast<uint8_t>(text.size() + 2));
  std::memcpy(MutableValue(), text.data(), text.size());
  return 0;
}

uint8_t TRadiusAttribute::GetChapIdent() const {
  return Valid() && GetLength() >= 3 ? Value()[0] : 0;
}

int TRadiusAttribute::GetChapResponse(std::string& text) const {
  if (!Valid() || GetLength() < 3) return -1;
  text.assign(reinterpret_cast<const char*>(Value()) + 1, GetLength() - 3);
  return 0;
}

uint32_t TRadiusAttribute::GetVendorId() const {
  return GetType() == kVendorSpecific && GetLength() >= 6 ? ReadU32(Value()) : 0;
}

int TRadiusAttribute::SetVendorId(uint32_t id) {
  if (GetType() != kVendorSpecific) return -1;
  if (ValueOffset() + 6 > static_cast<int>(kMaxLength)) return -1;
  WriteU32(MutableValue(), id);
  return 0;
}

uint8_t TRadiusAttribute::GetVendorType() const {
  return GetType() == kVendorSpecific && GetLength() >= 8 ? Value()[4] : 0;
}

int TRadiusAttribute::SetVendorType(uint8_t type) {
  if (GetType() != kVendorSpecific || ValueOffset() + 6 > static_cast<int>(kMaxLength)) {
    return -1;
  }
  MutableValue()[4] = type;
  return 0;
}

int TRadiusAttribute::SetVendorLength(uint8_t length) {
  if (GetType() != kVendorSpecific || ValueOffset() + 6 > static_cast<int>(kMaxLength)) {
    return -1;
  }
  MutableValue()[5] = length;
  return 0;
}

int TRadiusAttribute::SetVendorInteger(uint32_t value) {
  if (GetType() != kVendorSpecific || !Grow(12)) return -1;
  SetLength(12);
  MutableValue()[5] = 6;
  WriteU32(MutableValue() + 6, value);
  return 0;
}

int TRadiusAttribute::GetVendorString(std::string& text) const {
  if (GetType() != kVendorSpecific || GetLength() < 8) return -1;
  text.assign(reinterpret_cast<const char*>(Value()) + 6, GetLength() - 8);
  return 0;
}

int TRadiusAttribute::SetVendorString(std::string_view text) {
  if (GetType() != kVendorSpecific || text.empty() || text.size() > 247) return -1;
  if (!Grow(static_cast<int>(text.size()) + 8)) return -1;
  SetLength(static_cast<uint8_t>(text.size() + 8));
  MutableValue()[5] = static_cast<uint8_t>(text.size() + 2);
  std::memcpy(MutableValue() + 6, text.data(), text.size());
  return 0;
}

int TRadiusAttribute::SetPassword(std::string_view text) {
  if (!Valid() || text.size() > kMaxPassword) return -1;
  size_t padded = text.empty() ? 16 : (text.size() + 15) / 16 * 16;
  const TRadiusSecret* secret = packet_->secret_;
  if (secret != nullptr && secret->Empty()) return -1;
  if (!Grow(static_cast<int>(padded) + 2)) return -1;
  SetLength(static_cast<uint8_t>(padded + 2));
  uint8_t* out = MutableValue();
  std::memset(out, 0, padded);
  std::memcpy(out, text.data(), text.size());
  if (secret != nullptr) {
    const uint8_t* chain = packet_->buffer_.data() + 4;  // C0: the request authenticator
    for (size_t block = 0; block < padded; block += 16) {
      TMD5Digest key = PasswordKey(secret->Text(), chain);
      for (size_t i = 0; i < 16; ++i) out[block + i] ^= key[i];
      chain = out + block;
    }
  }
  packet_->cachedPassword_.assign(text);
  packet_->cachedPasswordOffset_ = offset_;
  return 0;
}

int TRadiusAttribute::GetPassword(std::string& text, const TRadiusSecret* secret) const {
  if (!Valid()) return -1;
  if (secret == nullptr || secret->Empty()) secret = packet_->secret_;
  if (secret == nullptr || secret->Empty()) {
    if (packet_->cachedPasswordOffset_ != offset_) return -1;
    text = packet_->cachedPassword_;
    return 0;
  }
  size_t n = GetLength() >= 2 ? GetLength() - 2u : 0;
  if (n == 0 || n % 16 != 0 || n > kMaxPassword) return -1;
  const uint8_t* in = Value();
  std::string clear(n, '\0');
  const uint8_t* chain = packet_->buffer_.data() + 4;
  for (size_t block = 0; block < n; block += 16) {
    TMD5Digest key = PasswordKey(secret->Text(), chain);
    for (size_t i = 0; i < 16; ++i) clear[block + i] = static_cast<char>(in[block + i] ^ key[i]);
    chain = in + block;
  }
  while (clear.size() > 1 && clear.back() == '\0') clear.pop_back();
  text = std::move(clear);
  return 0;
}

// ---- TRadiusPacket ----

TRadiusPacket::TRadiusPacket(uint8_t code, const TRadiusSecret* secret) {
  Init(code);
  secret_ = secret;
  RandomBytes(buffer_.data() + 4, 16);
}

TRadiusPacket TRadiusPacket::CreateReceived(TRadiusReplyBinding binding, const uint8_t* data,
                                            size_t size) {
  TRadiusPacket p;
  p.binding_ = std::move(binding);
  std::memcpy(p.buffer_.data(), data, std::min(size, kBufferSize));
  return p;
}

TRadiusPacket TRadiusPacket::CreateReply(uint8_t code, const TRadiusPacket& request,
                                         bool authenticatorFirst) {
  TRadiusPacket reply;
  reply.Init(code);
  reply.binding_ = request.binding_;
  reply.secret_ = request.secret_;
  reply.SetIdentifier(request.GetIdentifier());
  reply.SetAuthenticator(request.GetAuthenticator());
  // Ahead of anything copied from the request, so that no chosen prefix can forge it.
  if (authenticatorFirst) reply.AddMessageAuthenticator();
  TRadiusPacket& req = const_cast<TRadiusPacket&>(request);  // the walk does not write
  TRadiusAttribute in, out;
  for (int rc = req.FirstAttribute(in); rc == 0; rc = req.NextAttribute(in)) {
    std::string value;
    if (in.GetType() != kProxyState || in.GetString(value) != 0 || value.empty()) continue;
    if (reply.AddAttribute(kProxyState, out) == 0) out.SetString(value);
  }
  return reply;
}

void TRadiusPacket::Init(uint8_t code) {
  buffer_.fill(0);
  SetCode(code);
  SetLength(kHeaderLength);
  secret_ = nullptr;
  cachedPassword_.clear();
  cachedPasswordOffset_ = 0;
}

const char* TRadiusPacket::CodeName(uint8_t code) {
  switch (code) {
    case 1:
      return "Access-Request";
    case 2:
      return "Access-Accept";
    case 3:
      return "Access-Reject";
    case 4:
      return "Accounting-Request";
    case 5:
      return "Accounting-Response";
    case 11:
      return "Access-Challenge";
    case 12:
      return "Status-Server";
    case 13:
      return "Status-Client";
    default:
      return "unknown";
  }
}

uint16_t TRadiusPacket::GetLength() const {
  return ReadU16(buffer_.data() + 2);
}

void TRadiusPacket::SetLength(uint16_t length) {
  buffer_[2] = static_cast<uint8_t>(length >> 8);
  buffer_[3] = static_cast<uint8_t>(length);
}

TRadiusAuthenticator TRadiusPacket::GetAuthenticator() const {
  TRadiusAuthenticator a;
  std::memcpy(a.data(), buffer_.data() + 4, 16);
  return a;
}

void TRadiusPacket::SetAuthenticator(const TRadiusAuthenticator& authenticator) {
  std::memcpy(buffer_.data() + 4, authenticator.data(), 16);
}

std::string_view TRadiusPacket::Bytes() const {
  size_t n = std::min<size_t>(GetLength(), kMaxLength);
  return {reinterpret_cast<const char*>(buffer_.data()), n};
}

int TRadiusPacket::GrowLength(int n) {
  int length = GetLength() + n;
  if (length > static_cast<int>(kMaxLength)) return -1;
  SetLength(static_cast<uint16_t>(length));
  return 0;
}

int TRadiusPacket::FirstAttribute(TRadiusAttribute& cursor) {
  if (GetLength() <= kHeaderLength) {
    cursor.Position(nullptr, 0);
    return -1;
  }
  cursor.Position(this, kHeaderLength);
  return 0;
}

int TRadiusPacket::NextAttribute(TRadiusAttribute& cursor) {
  if (!cursor.Valid()) return -1;
  int length = cursor.GetLength();
  int next = cursor.GetOffset() + length;
  if (length == 0 || next >= GetLength()) {
    cursor.Position(nullptr, 0);
    return -1;
  }
  cursor.Position(this, next);
  return 0;
}

int TRadiusPacket::FindAttribute(uint8_t type, TRadiusAttribute& cursor) {
  for (int rc = FirstAttribute(cursor); rc == 0; rc = NextAttribute(cursor)) {
    if (cursor.GetType() == type) return 0;
  }
  return -1;
}

int TRadiusPacket::FindVendorAttribute(uint32_t vendorId, uint8_t vendorType,
                                       TRadiusAttribute& cursor) {
  for (int rc = FirstAttribute(cursor); rc == 0; rc = NextAttribute(cursor)) {
    if (cursor.GetType() == kVendorSpecific && cursor.GetVendorId() == vendorId &&
        cursor.GetVendorType() == vendorType) {
      return 0;
    }
  }
  return -1;
}

int TRadiusPacket::AddAttribute(uint8_t type, TRadiusAttribute& cursor) {
  if (GetLength() >= kMaxLength - 1) {
    cursor.Position(nullptr, 0);
    return -1;
  }
  cursor.Position(this, GetLength());
  buffer_[GetLength()] = type;
  buffer_[GetLength() + 1] = 0;
  return 0;
}

std::optional<std::string> TRadiusPacket::StringAttribute(uint8_t type) {
  TRadiusAttribute cursor;
  std::string value;
  if (FindAttribute(type, cursor) != 0 || cursor.GetString(value) != 0) return std::nullopt;
  return value;
}

void TRadiusPacket::ComputeResponseAuthenticator(const TRadiusSecret* secret) {
  if (secret == nullptr) secret = secret_;
  static const TRadiusSecret kNone;
  SetAuthenticator(RadiusAuthenticatorOver(Bytes(), GetAuthenticator(), secret ? *secret : kNone));
}

void TRadiusPacket::ComputeRequestAuthenticator(const TRadiusSecret* secret) {
  if (secret == nullptr) secret = secret_;
  static const TRadiusSecret kNone;
  SetAuthenticator(RadiusAuthenticatorOver(Bytes(), {}, secret ? *secret : kNone));
}

bool TRadiusPacket::HasMessageAuthenticator() {
  TRadiusAttribute cursor;
  return FindAttribute(kMessageAuthenticator, cursor) == 0;
}

int TRadiusPacket::AddMessageAuthenticator() {
  TRadiusAttribute cursor;
  if (AddAttribute(kMessageAuthenticator, cursor) != 0 || GrowLength(18) != 0) return -1;
  cursor.SetLength(18);
  std::memset(buffer_.data() + cursor.ValueOffset(), 0, 16);
  return 0;
}

namespace {

std::array<uint8_t, 16> HmacMd5(const std::string& key, std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n);
  return out;
}

}  // namespace

void TRadiusPacket::SignMessageAuthenticator(const TRadiusAuthenticator& authenticatorField,
                                             const TRadiusSecret& secret) {
  TRadiusAttribute cursor;
  if (FindAttribute(kMessageAuthenticator, cursor) != 0 || cursor.GetLength() != 18) return;
  TRadiusAuthenticator keep = GetAuthenticator();
  SetAuthenticator(authenticatorField);
  std::memset(buffer_.data() + cursor.ValueOffset(), 0, 16);
  auto mac = HmacMd5(secret.Text(), Bytes());
  std::memcpy(buffer_.data() + cursor.ValueOffset(), mac.data(), 16);
  SetAuthenticator(keep);
}

bool TRadiusPacket::CheckMessageAuthenticator(const TRadiusAuthenticator& authenticatorField,
                                              const TRadiusSecret& secret) {
  TRadiusAttribute cursor;
  if (FindAttribute(kMessageAuthenticator, cursor) != 0) return true;
  if (cursor.GetLength() != 18) return false;
  std::string copy(Bytes());
  auto* bytes = reinterpret_cast<uint8_t*>(copy.data());
  std::memcpy(bytes + 4, authenticatorField.data(), 16);
  std::memset(bytes + cursor.ValueOffset(), 0, 16);
  auto mac = HmacMd5(secret.Text(), copy);
  return RadiusBytesEqual(mac.data(), buffer_.data() + cursor.ValueOffset(), 16);
}

void TRadiusPacket::SignRequest() {
  if (secret_ == nullptr) return;
  uint8_t code = GetCode();
  if (code == kAccessRequest || code == kStatusServer) {
    SignMessageAuthenticator(GetAuthenticator(), *secret_);
    return;
  }
  SignMessageAuthenticator({}, *secret_);
  ComputeRequestAuthenticator();
}

int TRadiusPacket::SendTo(const std::string& host, uint16_t port) {
  try {
    TUdpSocket socket = TUdpSocket::Open();
    socket.SendTo(ResolveUdpEndpoint(host, port), Bytes());
  } catch (const std::exception&) {
    // Fire and forget: the peer may be gone; nothing waits for an answer.
  }
  return 0;
}

std::optional<TRadiusPacket> TRadiusPacket::SendAndWait(const std::string& host, uint16_t port,
                                                        int tries,
                                                        std::chrono::milliseconds perTry) {
  try {
    TUdpEndpoint to = ResolveUdpEndpoint(host, port);
    TUdpSocket socket = TUdpSocket::Open();
    static const TRadiusSecret kNone;
    const TRadiusSecret& secret = secret_ ? *secret_ : kNone;
    TRadiusAuthenticator requestAuth = GetAuthenticator();
    std::array<uint8_t, 2000> in{};
    for (int attempt = 0; attempt < tries; ++attempt) {
      socket.SendTo(to, Bytes());
      auto deadline = std::chrono::steady_clock::now() + perTry;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto d = socket.ReceiveWithin(in.data(), in.size(), left);
        if (!d) break;
        if (d->Truncated || !(d->From == to)) continue;
        if (CheckRadiusDatagram(in.data(), d->Size) != TRadiusMalformed::kNone) continue;
        if (in[1] != GetIdentifier()) continue;
        std::string_view bytes(reinterpret_cast<const char*>(in.data()), ReadU16(in.data() + 2));
        TRadiusAuthenticator expected = RadiusAuthenticatorOver(bytes, requestAuth, secret);
        if (!RadiusBytesEqual(expected.data(), in.data() + 4, 16)) continue;
        TRadiusPacket answer = CreateReceived({}, in.data(), d->Size);
        if (!answer.CheckMessageAuthenticator(requestAuth, secret)) continue;
        return answer;
      }
    }
  } catch (const std::exception&) {
    // An unreachable or unknown host is "no answer" to the caller.
  }
  return std::nullopt;
}

void TRadiusPacket::SendOnBinding(bool compute) {
  if (compute && secret_ != nullptr) {
    // An Accounting-Response is signed as accounting requests are, over a zero field, as
    // the access servers check it; the other replies over the request's authenticator.
    SignMessageAuthenticator(
        GetCode() == kAccountingResponse ? TRadiusAuthenticator{} : GetAuthenticator(), *secret_);
    ComputeResponseAuthenticator();
  } else if (compute) {
    ComputeResponseAuthenticator();
  }
  if (binding_) binding_(Bytes());
}

std::string TRadiusPacket::DumpToText() {
  std::string out = "\r\n";
  std::string_view bytes = Bytes();
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  // The raw bytes would show the hidden password blocks: they are masked there too.
  std::string shown(bytes);
  TRadiusAttribute cursor;
  for (int rc = FirstAttribute(cursor); rc == 0; rc = NextAttribute(cursor)) {
    uint8_t t = cursor.GetType();
    if ((t == kUserPassword || t == kChapPassword) && cursor.GetLength() > 2) {
      std::memset(shown.data() + cursor.ValueOffset(), 0, cursor.GetLength() - 2u);
    }
  }
  for (size_t i = 0; i < shown.size(); i += 16) {
    out += HexBytes(reinterpret_cast<const uint8_t*>(shown.data()) + i,
                    std::min<size_t>(16, shown.size() - i));
    out += "\r\n";
  }
  out += "\r\n";
  out += fmt::format(" 1  Code = {} ({})\r\n", GetCodeName(), GetCode());
  out += fmt::format(" 1  ID = {}\r\n", GetIdentifier());
  out += fmt::format("  Length = {}\r\n", GetLength());
  out += "  Request Authenticator = ( " + HexBytes(raw + 4, 16) + ")\r\n";
  for (int rc = FirstAttribute(cursor); rc == 0; rc = NextAttribute(cursor)) {
    uint8_t t = cursor.GetType();
    size_t n = cursor.GetLength() >= 2 ? cursor.GetLength() - 2u : 0;
    const uint8_t* value = raw + cursor.ValueOffset();
    out += fmt::format("{:2}  {} ({}) = ", cursor.GetLength(), cursor.GetTypeName(), t);
    if (t == kUserPassword || t == kChapPassword) {
      out += "'*****' ( )\r\n";
      continue;
    }
    if (IntegerDumpType(t)) {
      out += fmt::format("{} ", cursor.GetInteger());
    } else if (AddressDumpType(t)) {
      uint32_t a = cursor.GetAddress();
      const auto* b = reinterpret_cast<const uint8_t*>(&a);
      out += fmt::format("{}.{}.{}.{} ", b[0], b[1], b[2], b[3]);
    } else if (t == kVendorSpecific) {
      out += fmt::format("{} ", cursor.GetVendorId());
      out += "'" + (n > 6 ? Printable(value + 6, n - 6) : std::string()) + "'";
    } else {
      out += "'" + Printable(value, n) + "'";
    }
    out += "( " + HexBytes(value, n) + ")\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace qw
