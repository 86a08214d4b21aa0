#include "gateway/HostsAllowedResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "CommonQuaywise/ServerLock.h"
#include "support/DataFolder.h"
#include "support/Occurrences.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kA = 0xC6336450;  // 198.51.100.80
constexpr uint32_t kB = 0xC6336451;
constexpr uint32_t kC = 0xC6336452;

// The test's DNS: what each name answers now, and how often it was asked. A name can be
// made to hang until released, as an unreachable server does.
class FakeDns : public THostLookup {
 public:
  THostAddresses Lookup(const std::string& host) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_[host];
    released_.wait(lock, [this] { return !hang_; });
    auto it = answers_.find(host);
    return it == answers_.end() ? THostAddresses{} : it->second;
  }
  void Answer(const std::string& host, THostAddresses found) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[host] = std::move(found);
  }
  void Hang(bool hang) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hang_ = hang;
    }
    released_.notify_all();
  }
  int Asked(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_[host];
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool hang_ = false;
  std::map<std::string, THostAddresses> answers_;
  std::map<std::string, int> asked_;
};

std::vector<uint32_t> Read(const std::vector<uint32_t>& target) {
  ServerLockGuard lock(ServerLock());
  return target;
}

THostsAllowedResolver::TOptions Fast() {
  THostsAllowedResolver::TOptions o;
  o.MinRefresh = 10ms;
  o.MaxRefresh = 50ms;
  o.FixedRefresh = 30ms;
  o.Retry = 20ms;
  return o;
}

TEST(HostsAllowedResolver, AddressesCountAtOnceAndNamesOnceResolved) {
  auto dns = std::make_shared<FakeDns>();
  dns->Answer("garden.test", {{kB, kA}, 300});
  std::vector<uint32_t> target = {kC};  // an earlier start's list is replaced
  THostsAllowedResolver resolver({"198.51.100.82", "garden.test"}, &target, dns);
  ASSERT_TRUE(resolver.WaitForRounds(1, 10s));
  EXPECT_EQ(Read(target), (std::vector<uint32_t>{kC, kA, kB}));
  EXPECT_EQ(dns->Asked("198.51.100.82"), 0);  // an address is never looked up
}

// An unreachable DNS holds neither the start nor the stop, and leaves the list untouched.
TEST(HostsAllowedResolver, AHangingDnsDelaysNeitherStartNorStop) {
  auto dns = std::make_shared<FakeDns>();
  dns->Hang(true);
  std::vector<uint32_t> target;
  const auto began = SteadyClock::now();
  {
    THostsAllowedResolver resolver({"garden.test", "pay.test"}, &target, dns);
    EXPECT_FALSE(resolver.WaitForRounds(1, 100ms));
    for (int i = 0; i < 200 && dns->Asked("garden.test") + dns->Asked("pay.test") == 0; ++i)
      std::this_thread::sleep_for(5ms);
    ServerLockGuard lock(ServerLock());  // the engine is freed holding ServerLock
  }
  EXPECT_LT(SteadyClock::now() - began, 2s);
  EXPECT_TRUE(Read(target).empty());
  dns->Answer("garden.test", {{kA}, 300});
  dns->Hang(false);  // the abandoned lookup returns; its thread ends without a write
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Read(target).empty());
}

// Records are looked up again as they expire (the TTL within the bounds), and what the DNS
// says then replaces what it said before; a name found without a TTL is refreshed in the
// fixed period.
TEST(HostsAllowedResolver, NamesAreRefreshedAsTheirRecordsExpire) {
  auto dns = std::make_shared<FakeDns>();
  dns->Answer("garden.test", {{kA}, 0});                 // below the least refresh
  dns->Answer("hosts-file.test", {{kC}, std::nullopt});  // no TTL said
  std::vector<uint32_t> target;
  THostsAllowedResolver resolver({"garden.test", "hosts-file.test"}, &target, dns, Fast());
  ASSERT_TRUE(resolver.WaitForRounds(1, 10s));
  EXPECT_EQ(Read(target), (std::vector<uint32_t>{kA, kC}));
  dns->Answer("garden.test", {{kB}, 100000});  // the record moved
  ASSERT_TRUE(resolver.WaitForRounds(3, 10s));
  EXPECT_EQ(Read(target), (std::vector<uint32_t>{kB, kC}));
  EXPECT_GE(dns->Asked("hosts-file.test"), 3);
}

// A name that stops resolving keeps what it had, is tried again in the retry period and is
// logged once, not at every try.
TEST(HostsAllowedResolver, AFailingNameIsLoggedOnceRetriedAndKeepsItsAddresses) {
  test::ScopedDataFolder data;
  auto dns = std::make_shared<FakeDns>();
  dns->Answer("garden.test", {{kA}, 0});
  std::vector<uint32_t> target;
  THostsAllowedResolver resolver({"garden.test", "gone.test"}, &target, dns, Fast());
  ASSERT_TRUE(resolver.WaitForRounds(1, 10s));
  dns->Answer("garden.test", {});
  ASSERT_TRUE(resolver.WaitForRounds(6, 10s));
  EXPECT_EQ(Read(target), std::vector<uint32_t>{kA});
  EXPECT_GE(dns->Asked("gone.test"), 6);
  const std::string log = data.Log();
  EXPECT_EQ(test::Occurrences(log, "\"gone.test\" does not resolve"), 1u) << log;
  EXPECT_EQ(test::Occurrences(log, "\"garden.test\" does not resolve"), 1u) << log;
}

}  // namespace
}  // namespace qw
