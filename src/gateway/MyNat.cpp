#include "gateway/MyNat.h"

namespace qw {

bool TMyNat::KeyPorts(const TFrameView& frame, bool incoming, uint16_t& remote, uint16_t& local) {
  if (frame.IsLaterFragment()) return false;
  if (frame.IsTCP() || frame.IsUDP()) {
    remote = incoming ? frame.SourcePort() : frame.DestinationPort();
    local = incoming ? frame.DestinationPort() : frame.SourcePort();
    return true;
  }
  if (frame.IsICMP()) {
    remote = local = frame.IcmpSequence();
    return true;
  }
  const uint8_t protocol = frame.Protocol();
  if (protocol == kProtocolTCP || protocol == kProtocolUDP || protocol == kProtocolICMP)
    return false;  // its header was not captured whole
  remote = local = 0;
  return true;
}

uint64_t TMyNat::FragmentKey(const TFrameView& frame) {
  return static_cast<uint64_t>(frame.SourceAddress()) << 32 |
         static_cast<uint32_t>(frame.Identification()) << 8 | frame.Protocol();
}

const TMyNat::TNatTableElem* TMyNat::Find(uint64_t key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

void TMyNat::Translate(TFrameView& frame) {
  if (!Enabled || !frame.IsIPv4()) return;
  const uint32_t inner = frame.SourceAddress();
  frame.SetSourceAddress(PublicAddress);
  uint16_t remote = 0, local = 0;
  if (!KeyPorts(frame, false, remote, local)) return;
  const uint32_t now = clock_.TickCount();
  const uint64_t key = MakeKey(frame.DestinationAddress(), remote, local);
  auto it = table_.find(key);
  if (it != table_.end()) {
    it->second.LastUsed = now;
    return;
  }
  Add(key, inner, now);
}

void TMyNat::Add(uint64_t key, uint32_t inner, uint32_t now) {
  if (table_.size() >= kMaxEntries) Purge(now);
  if (table_.size() < kMaxEntries) {
    table_.emplace(key, TNatTableElem{inner, now});
    ++additions_;
  }
  if (additions_ >= kPurgeEvery) Purge(now);
}

void TMyNat::TranslateBack(TFrameView& frame) {
  if (!Enabled || !frame.IsIPv4()) return;
  const uint32_t now = clock_.TickCount();
  if (frame.IsLaterFragment()) {
    auto it = fragments_.find(FragmentKey(frame));
    if (it == fragments_.end()) return;
    it->second.LastUsed = now;
    frame.SetDestinationAddress(it->second.InnerAddress);
    return;
  }
  uint16_t remote = 0, local = 0;
  if (!KeyPorts(frame, true, remote, local)) return;
  auto it = table_.find(MakeKey(frame.SourceAddress(), remote, local));
  if (it == table_.end()) return;
  it->second.LastUsed = now;
  if (frame.MoreFragments() && fragments_.size() < kMaxEntries)
    fragments_[FragmentKey(frame)] = TNatTableElem{it->second.InnerAddress, now};
  frame.SetDestinationAddress(it->second.InnerAddress);
}

void TMyNat::Purge(uint32_t now) {
  auto purge = [now](std::unordered_map<uint64_t, TNatTableElem>& map) {
    for (auto it = map.begin(); it != map.end();) {
      // Unsigned difference: right across the tick counter's wrap.
      if (now - it->second.LastUsed > kIdleLimitMs)
        it = map.erase(it);
      else
        ++it;
    }
  };
  purge(table_);
  purge(fragments_);
  additions_ = 0;
}

}  // namespace qw
