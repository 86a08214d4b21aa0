// Items waiting in turn per client.
#include "portal/ClientTurns.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qw {
namespace {

std::vector<int> Drain(TClientTurns<int>& turns) {
  std::vector<int> order;
  while (auto item = turns.Pop()) order.push_back(*item);
  return order;
}

TEST(ClientTurns, ClientsTakeTurnsEachInItsOwnOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> pushed;
    std::vector<int> popped;
  };
  const Case cases[] = {
      {"one client keeps its order", {{"a", 1}, {"a", 2}, {"a", 3}}, {1, 2, 3}},
      {"a newcomer behind a crowd goes second",
       {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"b", 10}},
       {1, 10, 2, 3, 4}},
      {"three clients in turn",
       {{"a", 1}, {"a", 2}, {"b", 10}, {"b", 11}, {"c", 20}},
       {1, 10, 20, 2, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TClientTurns<int> turns;
    for (const auto& [client, item] : c.pushed) turns.Push(client, item);
    EXPECT_EQ(turns.Size(), c.pushed.size());
    EXPECT_EQ(Drain(turns), c.popped);
    EXPECT_TRUE(turns.Empty());
  }
}

TEST(ClientTurns, AClientThatComesBackWaitsBehindTheOthers) {
  TClientTurns<int> turns;
  turns.Push("a", 1);
  turns.Push("b", 10);
  EXPECT_EQ(turns.Pop(), 1);
  turns.Push("a", 2);  // a had nothing waiting: it queues behind b
  turns.Push("c", 20);
  EXPECT_EQ(Drain(turns), (std::vector<int>{10, 2, 20}));
}

TEST(ClientTurns, RemovedItemsAndEmptiedClientsLeaveNoTurnBehind) {
  TClientTurns<int> turns;
  turns.Push("a", 1);
  turns.Push("b", 10);
  turns.Push("a", 2);
  EXPECT_TRUE(turns.Remove("b", 10));
  EXPECT_FALSE(turns.Remove("b", 10));
  EXPECT_FALSE(turns.Remove("a", 3));
  EXPECT_FALSE(turns.Remove("z", 1));
  EXPECT_TRUE(turns.Remove("a", 1));
  EXPECT_EQ(turns.Size(), 1u);
  turns.Push("b", 11);
  EXPECT_EQ(Drain(turns), (std::vector<int>{2, 11}));
  EXPECT_EQ(turns.Pop(), std::nullopt);
}

}  // namespace
}  // namespace qw
