// Failed password checks pause the key that made them, in bounded memory: the operator
// checks per address and the customer logins per workstation and per login.
#include "sessions/FailureThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/LoginThrottle.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using TTime = TFailureThrottle::TTime;

// The operator checks' form: the lockout is the window and the pause.
TFailureThrottle Lockout(int32_t limit, std::chrono::seconds lockout, size_t maxKeys = 4096) {
  return TFailureThrottle({limit, lockout, lockout, maxKeys});
}

TEST(FailureThrottle, PausesAnAddressAfterItsFailures) {
  TFailureThrottle throttle = Lockout(3, 60s);
  const TTime t0 = 1000000s;
  struct Step {
    const char* address;
    int seconds;
    bool failed;  // else: the check passed
    bool startsPause;
  };
  const std::vector<Step> steps =
      {
          {"10.0.0.1", 0, true, false},   {"10.0.0.1", 1, true, false},
          {"10.0.0.2", 1, true, false},   {"10.0.0.1", 2, true, true},
          {"10.0.0.2", 70, true, false},  // its first failure is older than the window
          {"10.0.0.2", 71, false, false}, {"10.0.0.2", 72, true, false},
      };
  for (const Step& s : steps) {
    const TTime now = t0 + std::chrono::seconds(s.seconds);
    if (s.failed)
      EXPECT_EQ(throttle.Failed(s.address, now), s.startsPause) << s.address << " " << s.seconds;
    else
      throttle.Passed(s.address, now);
  }
  EXPECT_TRUE(throttle.Blocked("10.0.0.1", t0 + 61s));
  EXPECT_FALSE(throttle.Blocked("10.0.0.1", t0 + 62s));
  EXPECT_FALSE(throttle.Blocked("10.0.0.2", t0 + 72s));

  TFailureThrottle off = Lockout(0, 60s);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Failed("10.0.0.3", t0));
  EXPECT_FALSE(off.Blocked("10.0.0.3", t0));
  EXPECT_EQ(off.Size(), 0u);
}

TEST(FailureThrottle, ABlockStartsOnceIsNotStretchedAndSurvivesASuccess) {
  TFailureThrottle throttle({2, 300s, 60s, 16});
  const TTime t0 = 5000s;
  EXPECT_FALSE(throttle.Failed("ada", t0));
  EXPECT_TRUE(throttle.Failed("ada", t0 + 1s));
  // Failures while blocked neither count nor start the block again.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle.Failed("ada", t0 + 30s));
  throttle.Passed("ada", t0 + 30s);
  EXPECT_TRUE(throttle.Blocked("ada", t0 + 60s));
  EXPECT_FALSE(throttle.Blocked("ada", t0 + 61s));
  // After the block the count starts afresh.
  EXPECT_FALSE(throttle.Failed("ada", t0 + 62s));
  EXPECT_TRUE(throttle.Failed("ada", t0 + 63s));
  // A clock set back restarts the window instead of keeping an old count.
  TFailureThrottle back({2, 300s, 60s, 16});
  EXPECT_FALSE(back.Failed("bob", t0));
  EXPECT_FALSE(back.Failed("bob", t0 - 3600s));
  EXPECT_TRUE(back.Failed("bob", t0 - 3599s));
  // An empty key is never counted.
  EXPECT_FALSE(back.Failed("", t0));
  EXPECT_FALSE(back.Failed("", t0));
  EXPECT_EQ(back.Size(), 1u);
}

TEST(FailureThrottle, AFloodOfNewKeysStaysWithinTheBoundAndKeepsTheBlocks) {
  constexpr size_t kBound = 64;
  TFailureThrottle throttle = Lockout(2, 60s, kBound);
  const TTime t0 = 7000s;
  // Two addresses blocked, one counting.
  for (const char* blocked : {"10.0.0.1", "10.0.0.2"}) {
    throttle.Failed(blocked, t0);
    EXPECT_TRUE(throttle.Failed(blocked, t0));
  }
  throttle.Failed("10.0.0.3", t0);
  // Many times the bound of distinct addresses, all live for the whole window.
  size_t largest = 0;
  for (int i = 0; i < 50 * static_cast<int>(kBound); ++i) {
    throttle.Failed("flood-" + std::to_string(i), t0 + 1s);
    largest = std::max(largest, throttle.Size());
  }
  EXPECT_LE(largest, kBound);
  EXPECT_TRUE(throttle.Blocked("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(throttle.Blocked("10.0.0.2", t0 + 59s));
  // The newest keys of the flood are still counted: a second failure blocks.
  const std::string last = "flood-" + std::to_string(50 * kBound - 1);
  EXPECT_TRUE(throttle.Failed(last, t0 + 2s));
}

TEST(FailureThrottle, QuietKeysGoFirstWhenTheTableIsFull) {
  constexpr size_t kBound = 8;
  TFailureThrottle throttle({3, 60s, 60s, kBound});
  const TTime t0 = 9000s;
  throttle.Failed("counting", t0 + 100s);
  throttle.Failed("counting", t0 + 100s);
  // Older keys whose window has passed by the time the table fills.
  for (size_t i = 0; i + 1 < kBound; ++i) throttle.Failed("old-" + std::to_string(i), t0);
  ASSERT_EQ(throttle.Size(), kBound);
  throttle.Failed("new", t0 + 101s);
  EXPECT_EQ(throttle.Size(), 2u);
  // "counting" kept its two failures: the third blocks it.
  EXPECT_TRUE(throttle.Failed("counting", t0 + 102s));
}

// A guesser who waits out each block meets a longer one, up to the most; a key quiet for
// the window after a block starts over from the first block.
TEST(FailureThrottle, BlocksGrowWhileTheGuessingGoesOn) {
  TFailureThrottle throttle({2, 600s, 10s, 64, 60s});
  const TTime t0 = 20000s;
  TTime now = t0;
  // Each row: two failures right after the previous block ended.
  const std::vector<int> lengths = {10, 20, 40, 60, 60};
  for (int length : lengths) {
    EXPECT_FALSE(throttle.Failed("desk", now));
    EXPECT_TRUE(throttle.Failed("desk", now));
    EXPECT_TRUE(throttle.Counting("desk", now));
    EXPECT_TRUE(throttle.Blocked("desk", now + std::chrono::seconds(length) - 1ms)) << length;
    EXPECT_FALSE(throttle.Blocked("desk", now + std::chrono::seconds(length))) << length;
    now += std::chrono::seconds(length);
  }
  // Quiet for the window after the last block: back to the first length.
  now += 600s;
  EXPECT_FALSE(throttle.Counting("desk", now));
  throttle.Failed("desk", now);
  EXPECT_TRUE(throttle.Failed("desk", now));
  EXPECT_FALSE(throttle.Blocked("desk", now + 10s));
  // Without a larger most, every block has the same length (the operator checks' form).
  TFailureThrottle flat = Lockout(1, 60s);
  EXPECT_TRUE(flat.Failed("10.0.0.1", t0));
  EXPECT_TRUE(flat.Failed("10.0.0.1", t0 + 60s));
  EXPECT_FALSE(flat.Blocked("10.0.0.1", t0 + 120s));
  // A key with failures counts until its window passes.
  TFailureThrottle pairs({5, 300s, 60s, 64});
  pairs.Failed("desk|10.0.0.9", t0);
  EXPECT_TRUE(pairs.Counting("desk|10.0.0.9", t0 + 299s));
  EXPECT_FALSE(pairs.Counting("desk|10.0.0.9", t0 + 300s));
  EXPECT_FALSE(pairs.Counting("desk|10.0.0.8", t0));
}

// Growing blocks are kept through a flood of new keys until they may start over.
TEST(FailureThrottle, AGrowingBlockSurvivesAFloodOfNewKeys) {
  constexpr size_t kBound = 16;
  TFailureThrottle throttle({1, 600s, 10s, kBound, 300s});
  const TTime t0 = 30000s;
  EXPECT_TRUE(throttle.Failed("desk", t0));
  EXPECT_TRUE(throttle.Failed("desk", t0 + 10s));  // the second block: 20 s
  for (int i = 0; i < 10 * static_cast<int>(kBound); ++i)
    throttle.Failed("guess-" + std::to_string(i), t0 + 40s);
  EXPECT_TRUE(throttle.Failed("desk", t0 + 41s));  // the third: 40 s
  EXPECT_TRUE(throttle.Blocked("desk", t0 + 80s));
  EXPECT_FALSE(throttle.Blocked("desk", t0 + 81s));
}

// The customer logins' throttle, on the program clock.
TEST(LoginThrottle, AFloodOfDistinctLoginsDoesNotLiftTheBlockOfOne) {
  test::VirtualClock clock(EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0));
  TLoginThrottle throttle;
  throttle.SetSettings({0, 3, 300, 60, 60});
  for (int i = 0; i < 3; ++i) throttle.Failed("pc0", " Ada ");
  EXPECT_FALSE(throttle.Allowed("PC0", "ADA"));
  for (size_t i = 0; i < 2 * TLoginThrottle::kMaxKeys; ++i)
    throttle.Failed("pc1", "guess" + std::to_string(i));
  EXPECT_FALSE(throttle.Allowed("pc0", "ada"));
  clock.AddSeconds(61);
  EXPECT_TRUE(throttle.Allowed("pc0", "ada"));
  // The workstation's limit was 0: never blocked.
  EXPECT_TRUE(throttle.Allowed("pc1", "someone"));
}

TEST(LoginThrottle, StrangersFailingALoginDoNotLockItsCustomerOut) {
  test::VirtualClock clock(EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0));
  TLoginThrottle throttle;
  throttle.SetSettings({10, 5, 300, 60, 900});
  // Her own device passed once; then thirty strangers guess her password, five times each.
  throttle.Succeeded("10.0.0.5", "ada");
  for (int host = 0; host < 30; ++host)
    for (int i = 0; i < 5; ++i) throttle.Failed("10.0.1." + std::to_string(host), "ada");
  struct Row {
    const char* source;
    bool allowed;
  };
  const Row rows[] = {
      {"10.0.1.3", false},  // a stranger that failed it five times
      {"10.0.0.5", true},   // her own device
      {"10.0.0.77", true},  // a device that never failed it: still checked
  };
  for (const Row& row : rows)
    EXPECT_EQ(throttle.Allowed(row.source, "ADA"), row.allowed) << row.source;
  // While the login is held back, one failure is enough to stop a new stranger; her own
  // device may mistype without being stopped.
  throttle.Failed("10.0.0.77", "ada");
  EXPECT_FALSE(throttle.Allowed("10.0.0.77", "ada"));
  throttle.Failed("10.0.0.5", "ada");
  EXPECT_TRUE(throttle.Allowed("10.0.0.5", "ada"));
  // Other logins at the strangers' hosts are not concerned.
  EXPECT_TRUE(throttle.Allowed("10.0.1.3", "bob"));
}

TEST(LoginThrottle, OneSourceGuessingMeetsLongerBlocksNeverALock) {
  test::VirtualClock clock(EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0));
  TLoginThrottle throttle;
  throttle.SetSettings({1000, 5, 300, 60, 300});
  // Each round the guesser waits out the block: 60 s, 120 s, 240 s, then 300 s at most.
  const int blocks[] = {60, 120, 240, 300, 300};
  for (int block : blocks) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(throttle.Allowed("10.0.1.1", "ada")) << block;
      throttle.Failed("10.0.1.1", "ada");
    }
    clock.AddSeconds(block - 1);
    EXPECT_FALSE(throttle.Allowed("10.0.1.1", "ada")) << block;
    EXPECT_TRUE(throttle.Allowed("10.0.0.5", "ada")) << block;  // never a lock
    clock.AddSeconds(2);
  }
  // Quiet for the window after the last block: the next block is the shortest again.
  clock.AddSeconds(301);
  for (int i = 0; i < 5; ++i) throttle.Failed("10.0.1.1", "ada");
  clock.AddSeconds(61);
  EXPECT_TRUE(throttle.Allowed("10.0.1.1", "ada"));
}

// Devices behind an access server name themselves: a guesser names a new one for every
// try. Once the login failed too often from everywhere, every device but the customer's
// own is held back, the right password too.
TEST(LoginThrottle, ALoginHeldBackFromEverywhereIsHeldAtEveryChosenSourceButTheOwnOnes) {
  test::VirtualClock clock(EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0));
  TLoginThrottle throttle;
  throttle.SetSettings({10, 5, 300, 60, 900});
  TLoginThrottle::TTry device;
  device.chosenSource = true;
  throttle.Succeeded("nas/AA-01", "ada");
  // Three thousand guesses, a new device each: the first five are checked.
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string source = "nas/02-" + std::to_string(i);
    if (!throttle.Allowed(source, "ada", device)) continue;
    ++checked;
    throttle.Failed(source, "ada", device);
  }
  EXPECT_EQ(checked, 5);
  TLoginThrottle::TTry stored = device;
  stored.ownDevice = true;
  struct Row {
    const char* what;
    const char* source;
    TLoginThrottle::TTry how;
    bool allowed;
  };
  const Row rows[] = {
      {"a device never seen", "nas/02-new", device, false},
      {"a device that passed it", "NAS/aa-01", device, true},
      {"the device the customer's row names", "nas/BB-02", stored, true},
      {"a peer of its own that never failed it", "10.0.0.77", {}, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(throttle.Allowed(row.source, "ADA", row.how), row.allowed) << row.what;
  // Other logins are not held back; the hold ends.
  EXPECT_TRUE(throttle.Allowed("nas/02-new", "bob", device));
  clock.AddSeconds(61);
  EXPECT_TRUE(throttle.Allowed("nas/02-new", "ada", device));
}

// A stranger without the shared secret names the customer's device: his failures hold the
// login back elsewhere but never block that device, for this login or through the device's
// own count. Where the device is not the customer's, they count as any failure.
TEST(LoginThrottle, TriesThatProveNothingNeverBlockASourceThatPassedTheLogin) {
  test::VirtualClock clock(EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0));
  TLoginThrottle throttle;
  throttle.SetSettings({10, 5, 300, 60, 900});
  TLoginThrottle::TTry forged;
  forged.chosenSource = true;
  forged.proven = false;
  throttle.Succeeded("nas/AA-01", "ada");
  for (int i = 0; i < 12; ++i) throttle.Failed("nas/AA-01", "ada", forged);
  for (int i = 0; i < 12; ++i) throttle.Failed("nas/AA-01", "login" + std::to_string(i), forged);
  EXPECT_TRUE(throttle.Allowed("nas/AA-01", "ada", forged));
  // The device's own count started for the other logins: they are refused there.
  EXPECT_FALSE(throttle.Allowed("nas/AA-01", "someone", forged));
  // The login is held back at devices that did not pass it.
  EXPECT_FALSE(throttle.Allowed("nas/02-77", "ada", forged));
  // A device that never passed the login is blocked by the same tries.
  for (int i = 0; i < 5; ++i) throttle.Failed("nas/CC-03", "bob", forged);
  EXPECT_FALSE(throttle.Allowed("nas/CC-03", "bob", forged));
  // Proven failures at her device still count: the customer mistyping five times.
  TLoginThrottle::TTry proven = forged;
  proven.proven = true;
  for (int i = 0; i < 5; ++i) throttle.Failed("nas/AA-01", "ada", proven);
  EXPECT_FALSE(throttle.Allowed("nas/AA-01", "ada", proven));
}

}  // namespace
}  // namespace qw
