#include "CommonQuaywise/HookSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qw {
namespace {

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual int Greet() = 0;
};

class CountingGreeter : public Greeter {
 public:
  explicit CountingGreeter(int answer, std::atomic<int>* alive = nullptr)
      : answer_(answer), alive_(alive) {
    if (alive_) ++*alive_;
  }
  ~CountingGreeter() override {
    if (alive_) --*alive_;
  }
  int Greet() override { return answer_; }

 private:
  int answer_;
  std::atomic<int>* alive_;
};

constinit THookSlot<Greeter> testSlot;

TEST(HookSlotTest, EmptyUntilSetAndAgainAfterClear) {
  EXPECT_EQ(testSlot.Get(), nullptr);
  testSlot.Set(std::make_shared<CountingGreeter>(7));
  ASSERT_NE(testSlot.Get(), nullptr);
  EXPECT_EQ(testSlot.Get()->Greet(), 7);
  testSlot.Set(std::make_shared<CountingGreeter>(8));
  EXPECT_EQ(testSlot.Get()->Greet(), 8);
  testSlot.Clear();
  EXPECT_EQ(testSlot.Get(), nullptr);
}

// A caller that holds the object keeps it alive across a Clear; the last caller frees it.
TEST(HookSlotTest, AClearedObjectLivesUntilItsLastCallerLetsGo) {
  std::atomic<int> alive{0};
  THookSlot<Greeter> slot;
  slot.Set(std::make_shared<CountingGreeter>(1, &alive));
  std::shared_ptr<Greeter> held = slot.Get();
  slot.Clear();
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(held->Greet(), 1);
  held.reset();
  EXPECT_EQ(alive, 0);
}

// The object is called outside the slot's mutex: it may replace itself.
TEST(HookSlotTest, AnObjectMayClearItsOwnSlotWhileCalled) {
  static THookSlot<Greeter> slot;
  class SelfClearing : public Greeter {
   public:
    int Greet() override {
      slot.Clear();
      return 3;
    }
  };
  slot.Set(std::make_shared<SelfClearing>());
  EXPECT_EQ(slot.Get()->Greet(), 3);
  EXPECT_EQ(slot.Get(), nullptr);
}

TEST(HookSlotTest, AScopedHookIsClearedAtTheEndOfItsScope) {
  THookSlot<Greeter> slot;
  {
    TScopedHook<Greeter> scoped(slot, std::make_shared<CountingGreeter>(5));
    EXPECT_EQ(slot.Get()->Greet(), 5);
  }
  EXPECT_EQ(slot.Get(), nullptr);
}

// Readers on several threads while one thread sets and clears: each reader sees an
// object whole or none, and every object is freed at the end.
TEST(HookSlotTest, ReadersAndAWriterOnSeveralThreads) {
  std::atomic<int> alive{0};
  THookSlot<Greeter> slot;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop)
        if (auto g = slot.Get()) {
          EXPECT_GE(g->Greet(), 0);
          ++calls;
        }
    });
  for (int i = 0; i < 2000; ++i) {
    slot.Set(std::make_shared<CountingGreeter>(i, &alive));
    if (i % 3 == 0) slot.Clear();
  }
  stop = true;
  for (auto& t : readers) t.join();
  slot.Clear();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace qw
