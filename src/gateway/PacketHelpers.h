#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Frames as the gateway captures and rewrites them.
//
// Ethernet II:  0 destination MAC (6) | 6 source MAC (6) | 12 type (2; 0x0800 IPv4) | 14 payload
// IPv4 (RFC 791), at 14: 0 version (high nibble) and header length IHL in 32-bit words
//   (low nibble, 5..15) | 2 total length | 4 identification | 6 flags (0x2000 more
//   fragments) and fragment offset (low 13 bits, 8-byte units) | 9 protocol | 10 header
//   checksum | 12 source | 16 destination | 20 options up to IHL * 4.
// TCP (RFC 793), at 14 + IHL * 4: 0 source port | 2 destination port | 12 data offset
//   (high nibble, 32-bit words, 5..15) | 13 flags | 16 checksum (pseudo-header included).
// UDP (RFC 768): 0 source port | 2 destination port | 4 length | 6 checksum (0: none).
// ICMP (RFC 792): 0 type | 1 code | 2 checksum | 4 identifier | 6 sequence number.
//
// A captured frame may be cut short by the snap length and its headers may lie; every
// access below is checked against the captured length and the lengths the headers declare.
// Numbers returned by the view (addresses, ports) are in host order: 10.0.0.1 is
// 0x0A000001.

namespace qw {

inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

using TMacAddress = std::array<uint8_t, 6>;

// Raised by the text conversions for text that is no address.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A checked view of one Ethernet frame held by the caller (not copied, not owned). The
// frame is parsed once, at construction; the setters rewrite it in place and keep every
// checksum right by incremental update (RFC 1624), so that a frame cut short by the snap
// length is still forwarded with correct checksums.
class TFrameView {
 public:
  TFrameView(uint8_t* data, size_t capturedLength);

  uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }

  bool IsEthernet() const { return length_ >= kEthernetHeaderSize; }
  TMacAddress DestinationMac() const;
  TMacAddress SourceMac() const;
  void SetDestinationMac(const TMacAddress& mac);
  void SetSourceMac(const TMacAddress& mac);

  // An IPv4 packet whose header was captured whole: type 0x0800, version 4, IHL 5..15 and
  // within the frame, total length not below the header. Everything below needs it.
  bool IsIPv4() const { return ipHeaderLength_ != 0; }
  size_t IpOffset() const { return kEthernetHeaderSize; }
  size_t IpHeaderLength() const { return ipHeaderLength_; }
  // Bytes of the IPv4 packet present: its total length, or less when cut short. Ethernet
  // padding after the packet is not counted.
  size_t IpCapturedLength() const { return ipEnd_ - kEthernetHeaderSize; }
  uint16_t TotalLength() const;
  uint8_t Protocol() const;
  uint16_t Identification() const;
  uint32_t SourceAddress() const;
  uint32_t DestinationAddress() const;
  // Fragment offset not 0: the packet carries no transport header.
  bool IsLaterFragment() const;
  bool MoreFragments() const;

  // Transport header of an unfragmented packet or a first fragment, captured whole.
  bool IsTCP() const { return l4Kind_ == kProtocolTCP; }
  bool IsUDP() const { return l4Kind_ == kProtocolUDP; }
  bool IsICMP() const { return l4Kind_ == kProtocolICMP; }
  size_t TransportOffset() const { return l4_; }
  size_t TransportHeaderLength() const { return l4HeaderLength_; }
  // TCP or UDP ports; 0 for anything else.
  uint16_t SourcePort() const;
  uint16_t DestinationPort() const;
  uint8_t TcpFlags() const;  // 0 when not TCP
  // The ICMP sequence number (the word at offset 6); 0 when not ICMP.
  uint16_t IcmpSequence() const;
  // The ICMP type and code; the identifier of a query (the word at offset 4, which the
  // answer keeps). 0 when not ICMP.
  uint8_t IcmpType() const;
  uint8_t IcmpCode() const;
  uint16_t IcmpIdentifier() const;
  // The IPv4 time to live and the don't-fragment flag.
  uint8_t Ttl() const;
  bool DontFragment() const;
  // TCP or UDP payload: what was captured of it, within the lengths the headers declare.
  std::string_view Payload() const;

  // Rewrites an address; the IPv4 checksum and (first fragment) the TCP or UDP checksum
  // follow incrementally. A UDP datagram sent without checksum stays without.
  void SetSourceAddress(uint32_t address);
  void SetDestinationAddress(uint32_t address);
  // Rewrites a TCP or UDP port, or the identifier of an ICMP query, with its checksum.
  void SetSourcePort(uint16_t port);
  void SetDestinationPort(uint16_t port);
  void SetIcmpIdentifier(uint16_t identifier);
  // One hop less, the header checksum following.
  void DecrementTtl();
  // A TCP SYN's maximum segment size option lowered to mss when above it; true when changed.
  bool ClampTcpMss(uint16_t mss);

  // Full recomputation of the IPv4 header checksum (always possible) and of the TCP or UDP
  // checksum, which needs the whole unfragmented segment: false (nothing changed) when it
  // was cut short or the packet is a fragment.
  void RecomputeIpChecksum();
  bool RecomputeTransportChecksum();

 private:
  uint16_t Word(size_t offset) const;
  void SetWord(size_t offset, uint16_t value);
  void ChangeAddress(size_t offset, uint32_t address);
  void ChangeTransportWord(size_t offset, uint16_t value);
  size_t TransportChecksumOffset() const;  // 0 when the packet has none to keep

  uint8_t* data_;
  size_t length_;
  size_t ipHeaderLength_ = 0;
  size_t ipEnd_ = 0;
  size_t l4_ = 0;
  size_t l4HeaderLength_ = 0;
  uint8_t l4Kind_ = 0;
};

// 16- and 32-bit words in network byte order at p.
inline uint16_t ReadWord(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t ReadLong(const uint8_t* p) {
  return static_cast<uint32_t>(ReadWord(p)) << 16 | ReadWord(p + 2);
}
inline void WriteWord(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
inline void WriteLong(uint8_t* p, uint32_t value) {
  WriteWord(p, static_cast<uint16_t>(value >> 16));
  WriteWord(p + 2, static_cast<uint16_t>(value));
}

// The one's-complement sum of the bytes as 16-bit big-endian words (RFC 1071: an odd last
// byte is the high byte of a word whose low byte is 0), added to sum, not folded.
uint32_t OnesComplementSum(const uint8_t* data, size_t length, uint32_t sum = 0);
// Folds the carries and complements.
uint16_t FinishChecksum(uint32_t sum);
// RFC 1624 eqn. 3: the checksum after one 16-bit word covered by it changed.
uint16_t AdjustChecksum(uint16_t checksum, uint16_t oldWord, uint16_t newWord);

// "10.0.0.1" from 0x0A000001.
std::string IPToStr(uint32_t address);
// Up to four groups of decimal digits, each ended by one character that is skipped
// ("10.0.0" is 10.0.0.0). Empty text is 0. A group without a digit or above 255 raises
// EConvertError.
uint32_t StrToIP(std::string_view text);
// "001A2B-3C4D5E": upper-case hexadecimal, "-" after the third byte.
std::string MacToStr(const TMacAddress& mac);
// Six hexadecimal pairs, separated by runs of "-" and ":" or not at all, either case.
// Raises EConvertError otherwise.
TMacAddress StrToMac(std::string_view text);
inline void ClearMac(TMacAddress& mac) {
  mac.fill(0);
}
inline bool SameMac(const TMacAddress& a, const TMacAddress& b) {
  return a == b;
}
// The third and fourth octets of a dotted address (trimmed); both 0 for anything else.
void ParseIPOctets(std::string_view text, uint8_t& fourth, uint8_t& third);

// Where the gateway sends a frame: one adapter's capture. Implementations never raise.
class TFrameSender {
 public:
  virtual ~TFrameSender() = default;
  // Sends the frame as it is; failures are logged by the implementation.
  virtual void SendRawFrame(const uint8_t* frame, size_t length) = 0;
};

// The sender's SendRawFrame; nothing without a sender.
void SendRawFrame(TFrameSender* sender, const uint8_t* frame, size_t length);

// The way out through one adapter, as a router sends: an IPv4 packet larger than the
// adapter's MTU is cut into fragments (RFC 791 3.2) and those go on to the adapter. Every
// fragment but the last carries a multiple of 8 data bytes; the first keeps all the IPv4
// options, the later ones those marked to be copied; a packet that is itself a fragment
// keeps its offset, and its own more-fragments flag on its last piece. A packet too large
// that may not be fragmented (don't fragment set, not captured whole, options that do not
// parse) is dropped: the hop that forwards it answers the sender first. Anything else goes
// on as it is. Not thread-safe: caller holds ServerLock (the gateway's senders).
class TFragmentingSender : public TFrameSender {
 public:
  static constexpr uint32_t kMinMtu = 68;  // RFC 791: every host and link takes 68 bytes

  // next: the adapter's own sender (nothing is sent without one).
  explicit TFragmentingSender(TFrameSender* next = nullptr, uint32_t mtu = 1500);
  void SetNext(TFrameSender* next) { next_ = next; }
  void SetMtu(uint32_t mtu) { mtu_ = mtu < kMinMtu ? kMinMtu : mtu; }
  uint32_t Mtu() const { return mtu_; }

  // TFrameSender
  void SendRawFrame(const uint8_t* frame, size_t length) override;

 private:
  void SendFragments(const uint8_t* frame, size_t length);

  TFrameSender* next_;
  uint32_t mtu_ = 1500;
  std::vector<uint8_t> laterOptions_;
  std::vector<uint8_t> piece_;
};

// The MAC of a neighbour (IPv4 address in host order) from the kernel's neighbour table,
// after asking the kernel to resolve it when it is not there yet (waits up to waitMs).
// False for address 0 and when no neighbour answers; mac is then left as it is.
bool ArpLookup(uint32_t address, TMacAddress& mac, int waitMs = 1000);

}  // namespace qw
