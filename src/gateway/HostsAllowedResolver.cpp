#include "gateway/HostsAllowedResolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"

namespace qw {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The A records of the answer, with the least TTL of the answer's records (CNAMEs too).
THostAddresses ParseAnswer(const unsigned char* answer, int length) {
  THostAddresses found;
  ns_msg message;
  if (ns_initparse(answer, length, &message) != 0) return found;
  uint32_t ttl = UINT32_MAX;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
    ttl = std::min<uint32_t>(ttl, ns_rr_ttl(rr));
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
    const unsigned char* a = ns_rr_rdata(rr);
    found.Addresses.push_back(uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 |
                              uint32_t{a[3]});
  }
  if (!found.Addresses.empty()) found.TtlSeconds = ttl;
  return found;
}

THostAddresses QueryDns(const std::string& host) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  state.retrans = 2;  // seconds per try
  state.retry = 2;
  unsigned char answer[4096];
  const int length = res_nquery(&state, host.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  res_nclose(&state);
  if (length <= 0) return {};
  return ParseAnswer(answer, length);
}

THostAddresses QuerySystem(const std::string& host) {
  THostAddresses found;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* p = list; p; p = p->ai_next) {
    const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    if (std::find(found.Addresses.begin(), found.Addresses.end(), a) == found.Addresses.end())
      found.Addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

THostAddresses TDnsHostLookup::Lookup(const std::string& host) {
  THostAddresses found = QueryDns(host);
  if (found.Addresses.empty()) found = QuerySystem(host);
  return found;
}

struct THostsAllowedResolver::TState {
  struct TName {
    std::string host;
    std::vector<uint32_t> addresses;
    SteadyClock::time_point due;
    bool failing = false;
    int rounds = 0;
  };

  std::mutex mutex;
  mutable std::condition_variable changed;
  bool stop = false;
  bool finished = false;
  std::vector<TName> names;
  std::shared_ptr<THostLookup> lookup;
  TOptions options;
  std::vector<uint32_t>* target = nullptr;  // written holding ServerLock, while !stop
  std::vector<uint32_t> literal;            // the entries that are addresses

  std::vector<uint32_t> Union() const {
    std::vector<uint32_t> all = literal;
    for (const TName& n : names)
      for (uint32_t a : n.addresses)
        if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    return all;
  }
  SteadyClock::duration Refresh(const THostAddresses& found) const {
    if (!found.TtlSeconds) return options.FixedRefresh;
    const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(*found.TtlSeconds));
    return std::clamp(ttl, options.MinRefresh, options.MaxRefresh);
  }
};

THostsAllowedResolver::THostsAllowedResolver(std::vector<std::string> hosts,
                                             std::vector<uint32_t>* target,
                                             std::shared_ptr<THostLookup> lookup, TOptions options)
    : state_(std::make_shared<TState>()) {
  const auto now = SteadyClock::now();
  std::vector<uint32_t> literal;
  for (std::string& host : hosts) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
      const uint32_t a = ntohl(address.s_addr);
      if (std::find(literal.begin(), literal.end(), a) == literal.end()) literal.push_back(a);
    } else {
      state_->names.push_back({std::move(host), {}, now});
    }
  }
  state_->lookup = std::move(lookup);
  state_->options = options;
  state_->target = target;
  state_->literal = literal;
  {
    ServerLockGuard lock(ServerLock());
    *target = literal;  // addresses as they stand need no lookup
  }
  if (state_->names.empty()) {
    state_->finished = true;
    return;
  }
  std::thread(Run, state_).detach();
}

THostsAllowedResolver::~THostsAllowedResolver() {
  {
    ServerLockGuard lock(ServerLock());
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  // A thread inside a lookup is not waited for: it ends by itself once the lookup returns.
  std::unique_lock<std::mutex> guard(state_->mutex);
  state_->changed.wait_for(guard, std::chrono::milliseconds(kStopWaitMs),
                           [this] { return state_->finished; });
}

bool THostsAllowedResolver::WaitForRounds(int rounds, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(state_->mutex);
  return state_->changed.wait_for(guard, timeout, [this, rounds] {
    for (const TState::TName& n : state_->names)
      if (n.rounds < rounds) return false;
    return true;
  });
}

void THostsAllowedResolver::Run(std::shared_ptr<TState> state) {
  std::unique_lock<std::mutex> guard(state->mutex);
  while (!state->stop) {
    auto next = std::min_element(state->names.begin(), state->names.end(),
                                 [](const auto& a, const auto& b) { return a.due < b.due; });
    if (next->due > SteadyClock::now()) {
      state->changed.wait_until(guard, next->due);
      continue;
    }
    const size_t index = static_cast<size_t>(next - state->names.begin());
    const std::string host = next->host;
    guard.unlock();
    THostAddresses found;
    try {
      found = state->lookup->Lookup(host);
    } catch (const std::exception&) {
      found = {};
    }
    guard.lock();
    if (state->stop) break;
    TState::TName& name = state->names[index];
    bool logFailure = false;
    bool publish = false;
    if (found.Addresses.empty()) {
      // The addresses found before stay until the name resolves again.
      logFailure = !name.failing;
      name.failing = true;
      name.due = SteadyClock::now() + state->options.Retry;
    } else {
      std::sort(found.Addresses.begin(), found.Addresses.end());
      publish = found.Addresses != name.addresses;
      name.addresses = found.Addresses;
      name.failing = false;
      name.due = SteadyClock::now() + state->Refresh(found);
    }
    const std::vector<uint32_t> all = state->Union();
    guard.unlock();
    if (logFailure)
      LogQuietly(
          "Gateway: the HostsAllowed name \"" + host +
          "\" does not resolve; it is tried again every " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(state->options.Retry).count()) +
          " s");
    if (publish) {
      ServerLockGuard lock(ServerLock());
      std::lock_guard<std::mutex> inner(state->mutex);
      if (!state->stop) *state->target = all;
    }
    guard.lock();
    ++state->names[index].rounds;
    state->changed.notify_all();
  }
  state->finished = true;
  state->changed.notify_all();
}

}  // namespace qw
