#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "CommonQuaywise/ServerPorts.h"
#include "gateway/PacketHelpers.h"
#include "platform/DateTime.h"

namespace qw {

class TLogBursts;

// Address translation: frames forwarded towards the internet leave with the public
// address (the internet adapter's) as their source; frames that arrive for the public
// address get back the LAN address and port that opened the exchange. Every checksum
// follows incrementally.
//
// An element is one exchange: (protocol, LAN address, LAN port, remote address, remote
// port) and the public port it leaves by. TCP and UDP ports are the frame's; an ICMP query
// (echo, timestamp) has its identifier as LAN port and 0 as remote port; other protocols
// have 0 for both. The LAN port is kept as public port while no other LAN address holds
// it towards the same remote address and port; otherwise a free one is chosen and the
// answers get the device's own back. A port the server itself listens on (ReservePorts) is
// never a public port: the answers to it are the server's, and the kernel's table lets them
// in for it.
//
// Elements live by protocol as RFC 5382, 4787 and 5508 ask of a NAT: an established TCP
// connection (the handshake seen both ways) 2 h 4 min since its last frame in either
// direction, other TCP states (opening, closing, reset) 4 min, UDP 2 min, ICMP queries
// 60 s, other protocols 2 min. Elements of one lifetime are kept in one list ordered by
// their last frame, so expiry takes the oldest from the list's head: O(1) per element.
//
// Bounds: the table holds at most kMaxEntries elements and a LAN address at most
// kMaxEntriesPerDevice; a LAN address opens at most NewFlowsPerSecond new elements a
// second (a bucket that holds one second's worth). Beyond either, the frame that would
// open one is refused (the caller drops it) and counted, logged once per burst; a live
// element is never evicted to make room.
//
// ICMP errors (unreachable, time exceeded, parameter problem) that arrive about a
// translated exchange go to its device with the quoted header translated back too.
//
// Fragments: only a first fragment carries the transport header, so only it is keyed and
// translated; later fragments have their address changed alone. An incoming first
// fragment remembers its (source, identification, protocol) for kFragmentLifeMs so that
// the later fragments of the same packet go to the same device; a later fragment that
// arrives before its first one is left unchanged.
//
// Not thread-safe: caller holds ServerLock (the frame handlers).
class TMyNat {
 public:
  static constexpr uint32_t kTcpEstablishedMs = 7'440'000;  // 2 h 4 min
  static constexpr uint32_t kTcpTransitoryMs = 240'000;
  static constexpr uint32_t kUdpMs = 120'000;
  static constexpr uint32_t kIcmpMs = 60'000;
  static constexpr uint32_t kOtherMs = 120'000;
  static constexpr uint32_t kFragmentLifeMs = 30'000;
  static constexpr size_t kMaxEntries = 262144;
  static constexpr size_t kMaxEntriesPerDevice = 16384;
  static constexpr size_t kMaxFragments = 16384;
  static constexpr uint32_t kDefaultNewFlowsPerSecond = 500;
  // Public ports chosen when a LAN port is taken, and how many are tried.
  static constexpr uint16_t kFirstChosenPort = 1024;
  static constexpr int kPortTries = 512;

  enum TAge : uint8_t {
    kAgeTcpEstablished,
    kAgeTcpTransitory,
    kAgeUdp,
    kAgeIcmp,
    kAgeOther,
    kAges
  };

  struct TNatTableElem {
    uint32_t InnerAddress = 0;
    uint32_t RemoteAddress = 0;
    uint16_t InnerPort = 0;
    uint16_t PublicPort = 0;
    uint16_t RemotePort = 0;
    uint8_t Protocol = 0;
    uint8_t Age = kAgeOther;
    uint8_t TcpSeen = 0;                    // kSeen* bits
    uint32_t LastUsed = 0;                  // tick count (ms)
    uint32_t Older = kNone, Newer = kNone;  // its age list
  };

  explicit TMyNat(Clock& clock = CurrentClock());
  ~TMyNat();
  TMyNat(const TMyNat&) = delete;
  TMyNat& operator=(const TMyNat&) = delete;

  uint32_t PublicAddress = 0;  // host order
  bool Enabled = false;
  // New elements a LAN address may open per second (0: no bound).
  uint32_t NewFlowsPerSecond = kDefaultNewFlowsPerSecond;
  // Lifetimes in percent of the above (1..100); tests shorten them, the shop never.
  uint32_t LifetimePercent = 100;

  // An outgoing IPv4 frame (LAN towards internet), changed in place. False when it opens
  // an element that the bounds refuse: the frame must not leave. Disabled: nothing, true.
  bool Translate(TFrameView& frame);
  // An incoming IPv4 frame for the public address, changed in place when an element
  // matches (an ICMP error, by the exchange it quotes). False when none does.
  bool TranslateBack(TFrameView& frame);

  const TNatTableElem* FindOutgoing(uint8_t protocol, uint32_t inner, uint16_t innerPort,
                                    uint32_t remote, uint16_t remotePort) const;
  size_t Count() const { return elems_.size() - free_.size(); }
  size_t FragmentCount() const { return fragments_.size(); }
  uint64_t RefusedFull() const { return refusedFull_; }
  uint64_t RefusedRate() const { return refusedRate_; }
  uint32_t Lifetime(TAge age) const;
  // Whether a LAN address may open a new element now (its rate), without opening one.
  bool MayOpen(uint32_t inner);
  // The server's own TCP and UDP ports, which no new element leaves by (the elements
  // already made keep theirs).
  void ReservePorts(const TServerPorts& ports);
  bool Reserved(uint8_t protocol, uint16_t port) const;
  // Removes expired elements (each Translate does too, a few at a time).
  void Expire();

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint8_t kSeenIn = 1, kSeenEstablished = 2, kSeenFinOut = 4, kSeenFinIn = 8,
                           kSeenReset = 16;
  struct TKey {
    uint64_t Addresses = 0;
    uint64_t Ports = 0;
    bool operator==(const TKey&) const = default;
  };
  struct TKeyHash {
    size_t operator()(const TKey& k) const {
      uint64_t h = k.Addresses * 0x9E3779B97F4A7C15ull ^ (k.Ports + 0x632BE59BD9B4E019ull);
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  struct TDevice {
    uint32_t Elements = 0;
    uint32_t Tokens = 0;  // new elements it may still open, in thousandths
    uint32_t LastFill = 0;
    uint32_t LastNoted = 0;  // when a refusal of it was last told to the log
    bool Noted = false;
  };
  struct TFragment {
    uint32_t InnerAddress = 0;
    uint32_t Created = 0;
  };

  static TKey OutKey(uint8_t protocol, uint32_t inner, uint16_t innerPort, uint32_t remote,
                     uint16_t remotePort);
  static TKey InKey(uint8_t protocol, uint32_t remote, uint16_t remotePort, uint16_t publicPort);
  // Ports of a frame as the key wants them; false for a frame that cannot be keyed.
  static bool KeyPorts(const TFrameView& frame, bool incoming, uint16_t& remote, uint16_t& local);
  static uint64_t FragmentKey(const TFrameView& frame);
  static TAge FirstAge(uint8_t protocol);

  bool Add(const TFrameView& frame, uint32_t inner, uint16_t innerPort, uint16_t remotePort,
           uint32_t now, uint32_t& index);
  bool TakeToken(TDevice& device, uint32_t now);
  bool ChoosePublicPort(uint8_t protocol, uint32_t remote, uint16_t remotePort, uint16_t wanted,
                        uint16_t& chosen);
  void Touch(uint32_t index, uint32_t now);
  void SetAge(uint32_t index, TAge age);
  void Link(uint32_t index);
  void Unlink(uint32_t index);
  void Remove(uint32_t index);
  void ExpireSome(uint32_t now, size_t limit);
  void ExpireFragments(uint32_t now);
  void FollowTcp(TNatTableElem& e, uint8_t flags, bool incoming);
  bool TranslateErrorBack(TFrameView& frame, uint32_t now);
  void Refused(bool full, uint32_t inner, TDevice& device, uint32_t now);

  Clock& clock_;
  std::vector<TNatTableElem> elems_;
  std::vector<uint32_t> free_;
  std::unordered_map<TKey, uint32_t, TKeyHash> out_;
  std::unordered_map<TKey, uint32_t, TKeyHash> in_;
  uint32_t oldest_[kAges];
  uint32_t newest_[kAges];
  std::unordered_map<uint32_t, TDevice> devices_;
  std::unordered_map<uint64_t, TFragment> fragments_;
  std::deque<std::pair<uint64_t, uint32_t>> fragmentOrder_;
  uint16_t nextPort_ = kFirstChosenPort;
  std::bitset<65536> reservedTcp_;
  std::bitset<65536> reservedUdp_;
  uint64_t refusedFull_ = 0;
  uint64_t refusedRate_ = 0;
  std::unique_ptr<TLogBursts> bursts_;
};

}  // namespace qw
