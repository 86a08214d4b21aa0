#include "CommonQuaywise/HostResolver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerLock.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// A resolver whose lookups wait until the test lets them answer, counting the names asked.
class HeldLookup {
 public:
  std::string Lookup(const std::string& name) {
    std::unique_lock lock(mutex_);
    asked_.push_back(name);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return name == "PC-7" ? std::string("10.0.0.7") : std::string();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> asked_;
};

// The resolver's thread may outlive the test's scope: it keeps the lookup alive.
THostResolver::TLookup Held(std::shared_ptr<HeldLookup> held) {
  return [held](const std::string& name) { return held->Lookup(name); };
}

TEST(HostResolverTest, NobodyWaitsAndTheAnswerComesHoldingServerLock) {
  auto held = std::make_shared<HeldLookup>();
  THostResolver resolver(Held(held));
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> answers;  // address, lock depth
  auto found = [&](const std::string& address) {
    std::lock_guard lock(mutex);
    answers.emplace_back(address, ServerLockDepth());
  };
  const auto start = std::chrono::steady_clock::now();
  {
    ServerLockGuard lock(ServerLock());
    resolver.Resolve("pc-7", found);
    resolver.Resolve("PC-7 ", found);  // the same name: looked up once
    EXPECT_EQ(resolver.Known("PC-7"), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(test::WaitUntil([&] { return held->Asked().size() == 1; }, 10s));
  held->Release();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return answers.size() == 2;
      },
      10s));
  for (const auto& [address, depth] : answers) {
    EXPECT_EQ(address, "10.0.0.7");
    EXPECT_GT(depth, 0);
  }
  // Kept: answered at once, without another lookup; a name without address too.
  ServerLockGuard lock(ServerLock());
  EXPECT_EQ(resolver.Known("Pc-7"), "10.0.0.7");
  std::string now;
  resolver.Resolve("PC-7", [&](const std::string& address) { now = address; });
  EXPECT_EQ(now, "10.0.0.7");
  EXPECT_EQ(held->Asked(), std::vector<std::string>{"PC-7"});
}

TEST(HostResolverTest, AnswersArriveNeverAfterTheResolverIsGone) {
  auto held = std::make_shared<HeldLookup>();
  auto called = std::make_shared<std::atomic<bool>>(false);
  {
    THostResolver resolver(Held(held));
    {
      ServerLockGuard lock(ServerLock());
      resolver.Resolve("PC-7", [called](const std::string&) { *called = true; });
    }
    ASSERT_TRUE(test::WaitUntil([&] { return held->Asked().size() == 1; }, 10s));
  }  // gone while the lookup runs
  held->Release();
  std::this_thread::sleep_for(200ms);  // the lookup's thread ends by itself meanwhile
  EXPECT_FALSE(*called);
}

TEST(HostResolverTest, TheBoundedLookupReadsAddressesAndTheHostsFile) {
  EXPECT_EQ(BoundedHostLookup(" 127.0.0.7 "), "127.0.0.7");
  EXPECT_EQ(BoundedHostLookup("LOCALHOST"), "127.0.0.1");
  EXPECT_EQ(BoundedHostLookup(""), "");
}

}  // namespace
}  // namespace qw
