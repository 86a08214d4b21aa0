#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "gateway/PacketHelpers.h"
#include "platform/DateTime.h"

namespace qw {

// Address translation: frames forwarded towards the internet leave with the public
// address (the internet adapter's) as their source; frames that arrive for the public
// address get back the LAN address that opened the exchange. Only addresses change, never
// ports; every checksum follows incrementally.
//
// The table is keyed by (remote address, remote port, local port): for TCP and UDP the
// remote port is the destination port of outgoing frames and the source port of incoming
// ones; for ICMP both ports are the echo sequence number; for other protocols both are 0.
// Two devices using the same local port towards the same remote port share one entry
// (the first one keeps it). An entry lives while frames match it in either direction;
// every 20th new entry purges those idle for more than 5 s, so a connection that stays
// silent longer than that loses its entry and its answers stop reaching the device until
// it sends again.
//
// Fragments: only a first fragment carries the transport header, so only it is keyed and
// has its TCP or UDP checksum adjusted; later fragments have their address changed alone.
// An incoming first fragment remembers its (source, identification, protocol) so that the
// later fragments of the same packet go to the same device; a later fragment that arrives
// before its first one is left unchanged.
//
// Not thread-safe: caller holds ServerLock (the frame handlers).
class TMyNat {
 public:
  static constexpr uint32_t kIdleLimitMs = 5000;
  static constexpr uint32_t kPurgeEvery = 20;
  // Beyond this, new exchanges get no entry (their frames still leave translated) until a
  // purge makes room: a device opening exchanges without end cannot exhaust memory.
  static constexpr size_t kMaxEntries = 262144;

  struct TNatTableElem {
    uint32_t InnerAddress = 0;
    uint32_t LastUsed = 0;  // tick count (ms)
  };

  explicit TMyNat(Clock& clock = CurrentClock()) : clock_(clock) {}

  uint32_t PublicAddress = 0;  // host order
  bool Enabled = false;

  // An outgoing IPv4 frame (LAN towards internet), changed in place. Nothing when disabled.
  void Translate(TFrameView& frame);
  // An incoming IPv4 frame for the public address, changed in place when an entry matches.
  void TranslateBack(TFrameView& frame);

  static uint64_t MakeKey(uint32_t remoteAddress, uint16_t remotePort, uint16_t localPort) {
    return static_cast<uint64_t>(remoteAddress) << 32 | static_cast<uint32_t>(remotePort) << 16 |
           localPort;
  }
  const TNatTableElem* Find(uint64_t key) const;
  size_t Count() const { return table_.size(); }
  size_t FragmentCount() const { return fragments_.size(); }

 private:
  // Ports of a frame as the key wants them; false for a frame that cannot be keyed (a later
  // fragment, or a TCP, UDP or ICMP header that was not captured whole).
  static bool KeyPorts(const TFrameView& frame, bool incoming, uint16_t& remote, uint16_t& local);
  static uint64_t FragmentKey(const TFrameView& frame);
  void Add(uint64_t key, uint32_t inner, uint32_t now);
  void Purge(uint32_t now);

  Clock& clock_;
  std::unordered_map<uint64_t, TNatTableElem> table_;
  std::unordered_map<uint64_t, TNatTableElem> fragments_;
  uint32_t additions_ = 0;
};

}  // namespace qw
