#include "gateway/GatewayReplayBudget.h"

#include <gtest/gtest.h>

namespace ostrakel {
namespace {

std::shared_ptr<const std::string> Text(size_t bytes) { return std::make_shared<const std::string>(bytes, 'm'); }

// What a message of that many bytes costs the budget.
constexpr size_t Cost(size_t bytes) { return bytes + TGatewayReplayBudget::kMessageOverhead; }

// One budget over all sessions: past it the oldest kept of any session go first; a text costing
// more than the whole budget is not kept and pushes nothing out; a message dropped by its session
// (it left the queue) is let go at once, and its cost with it.
TEST(GatewayReplayBudget, KeepsTheNewestOfAllSessionsWithinTheBudget) {
  TGatewayReplayBudget budget(Cost(40) * 2);
  TGatewayReplayBudget::TEntry a1, b1, a2, huge;
  auto ta1 = Text(40), tb1 = Text(40), ta2 = Text(40);
  std::weak_ptr<const std::string> wa1 = ta1, wb1 = tb1, wa2 = ta2;
  budget.Keep(a1, std::move(ta1));
  budget.Keep(b1, std::move(tb1));
  EXPECT_EQ(budget.Bytes(), Cost(40) * 2);
  budget.Keep(a2, std::move(ta2));
  EXPECT_TRUE(wa1.expired());
  EXPECT_EQ(budget.Text(a1), nullptr);
  EXPECT_EQ(budget.Text(b1)->size(), 40u);
  EXPECT_FALSE(wa2.expired());
  EXPECT_EQ(budget.Bytes(), Cost(40) * 2);

  auto big = Text(Cost(40) * 2 - TGatewayReplayBudget::kMessageOverhead + 1);
  std::weak_ptr<const std::string> wbig = big;
  budget.Keep(huge, std::move(big));
  EXPECT_TRUE(wbig.expired());
  EXPECT_EQ(budget.Text(huge), nullptr);
  EXPECT_FALSE(wb1.expired());

  // The oldest leaves its queue: the room is there for a newer one without pushing a2 out.
  budget.Drop(b1);
  EXPECT_TRUE(wb1.expired());
  EXPECT_EQ(budget.Bytes(), Cost(40));
  TGatewayReplayBudget::TEntry b2;
  budget.Keep(b2, Text(40));
  EXPECT_FALSE(wa2.expired());
  EXPECT_EQ(budget.Bytes(), Cost(40) * 2);
  budget.Drop(a1);  // let go already: nothing changes
  budget.Drop(a2);
  budget.Drop(b2);
  EXPECT_EQ(budget.Bytes(), 0u);
}

// Many small messages are counted by what they cost, not by their text alone.
TEST(GatewayReplayBudget, CountsWhatEachMessageCosts) {
  TGatewayReplayBudget budget(10000);
  std::vector<TGatewayReplayBudget::TEntry> entries(1000);
  for (auto& entry : entries) budget.Keep(entry, Text(10));
  EXPECT_LE(budget.Bytes(), 10000u);
  EXPECT_EQ(budget.Bytes() % Cost(10), 0u);
  EXPECT_EQ(budget.Bytes() / Cost(10), 10000 / Cost(10));
  for (auto& entry : entries) budget.Drop(entry);
}

}  // namespace
}  // namespace ostrakel
