#include "CommonQuaywise/HostResolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"

namespace qw {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kHostsFile = "/etc/hosts";

std::string Dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// The first IPv4 address the hosts file gives the name (names compared without case).
std::string FromHostsFile(const std::string& name) {
  std::ifstream in(kHostsFile);
  std::string line;
  const std::string wanted = UpperCase(name);
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address)) continue;
    auto octets = ParseIPv4(address);
    if (!octets || address.find(':') != std::string::npos) continue;
    while (fields >> alias)
      if (UpperCase(alias) == wanted) return Dotted(*octets);
  }
  return {};
}

// The first A record of a DNS answer.
std::string FirstAddress(const unsigned char* answer, int length) {
  ns_msg message;
  if (ns_initparse(answer, length, &message) != 0) return {};
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
    const unsigned char* a = ns_rr_rdata(rr);
    return Dotted({a[0], a[1], a[2], a[3]});
  }
  return {};
}

std::string FromDns(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return {};
  state.retrans = THostResolver::kTryTimeoutSeconds;
  state.retry = THostResolver::kTries;
  unsigned char answer[4096];
  const int length = res_nsearch(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  res_nclose(&state);
  return length > 0 ? FirstAddress(answer, length) : std::string();
}

}  // namespace

std::string BoundedHostLookup(const std::string& name) {
  const std::string trimmed = Trim(name);
  if (trimmed.empty()) return {};
  if (auto octets = ParseIPv4(trimmed)) return Dotted(*octets);
  if (std::string found = FromHostsFile(trimmed); !found.empty()) return found;
  return FromDns(trimmed);
}

struct THostResolver::TState {
  struct TAnswer {
    std::string address;
    SteadyClock::time_point expires;
  };

  TLookup lookup;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::map<std::string, TAnswer> answers;  // by upper-cased name
  std::deque<std::string> waiting;         // upper-cased names, oldest first
  std::map<std::string, std::vector<TFound>> callers;
  bool refusedLogged = false;

  // The answer of a name still in force; caller holds mutex.
  std::optional<std::string> Answer(const std::string& key) {
    auto it = answers.find(key);
    if (it == answers.end()) return std::nullopt;
    if (SteadyClock::now() >= it->second.expires) {
      answers.erase(it);
      return std::nullopt;
    }
    return it->second.address;
  }
  // Queues the name unless it waits already; false when the queue is full. Holds mutex.
  bool Queue(const std::string& key) {
    if (callers.count(key)) return true;
    if (waiting.size() >= kMaxWaiting) return false;
    waiting.push_back(key);
    callers[key];
    changed.notify_one();
    return true;
  }
  void Keep(const std::string& key, const std::string& address) {
    if (answers.size() >= kMaxNames) {
      const auto now = SteadyClock::now();
      for (auto it = answers.begin(); it != answers.end();)
        it = it->second.expires <= now ? answers.erase(it) : std::next(it);
      if (answers.size() >= kMaxNames) answers.erase(answers.begin());
    }
    answers[key] = {address, SteadyClock::now() + (address.empty() ? kFailedTtl : kFoundTtl)};
  }
};

THostResolver::THostResolver(TLookup lookup) : state_(std::make_shared<TState>()) {
  state_->lookup = lookup ? std::move(lookup) : TLookup(BoundedHostLookup);
  std::thread(Run, state_).detach();
}

THostResolver::~THostResolver() {
  ServerLockGuard lock(ServerLock());
  std::lock_guard guard(state_->mutex);
  state_->stop = true;
  state_->waiting.clear();
  state_->callers.clear();
  state_->changed.notify_all();
}

std::optional<std::string> THostResolver::Known(const std::string& name) {
  const std::string key = UpperCase(Trim(name));
  std::lock_guard guard(state_->mutex);
  if (std::optional<std::string> answer = state_->Answer(key)) return answer;
  state_->Queue(key);
  return std::nullopt;
}

void THostResolver::Resolve(const std::string& name, TFound found) {
  const std::string key = UpperCase(Trim(name));
  std::optional<std::string> answer;
  {
    std::lock_guard guard(state_->mutex);
    answer = state_->Answer(key);
    if (!answer) {
      if (state_->Queue(key)) {
        state_->callers[key].push_back(std::move(found));
        return;
      }
      if (!std::exchange(state_->refusedLogged, true))
        LogQuietly("Name lookups: " + std::to_string(kMaxWaiting) +
                   " names wait for the resolver already; further ones are not looked up");
      return;
    }
  }
  found(*answer);
}

void THostResolver::Run(std::shared_ptr<TState> state) {
  for (;;) {
    std::string key;
    {
      std::unique_lock guard(state->mutex);
      state->changed.wait(guard, [&] { return state->stop || !state->waiting.empty(); });
      if (state->stop) return;
      key = state->waiting.front();
      state->waiting.pop_front();
    }
    const std::string address = state->lookup(key);
    // The answers are handed over holding ServerLock, which the destructor takes to stop.
    ServerLockHold hold;
    const bool taken = TakeServerLockUnless(hold, [&state] {
      std::lock_guard guard(state->mutex);
      return state->stop;
    });
    if (!taken) return;
    std::vector<TFound> found;
    {
      std::lock_guard guard(state->mutex);
      if (state->stop) return;
      state->Keep(key, address);
      if (auto it = state->callers.find(key); it != state->callers.end()) {
        found = std::move(it->second);
        state->callers.erase(it);
      }
      state->refusedLogged = false;
    }
    for (TFound& f : found) {
      try {
        f(address);
      } catch (const std::exception& e) {
        LogQuietly("Name lookup of " + key + " : " + e.what());
      }
    }
  }
}

}  // namespace qw
