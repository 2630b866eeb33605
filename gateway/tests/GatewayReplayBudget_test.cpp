#include "gateway/GatewayReplayBudget.h"

#include <gtest/gtest.h>

namespace ostrakel {
namespace {

std::shared_ptr<const std::string> Text(size_t bytes) { return std::make_shared<const std::string>(bytes, 'm'); }

// One budget over all owners: past it the oldest kept of any owner go first; an owner's end lets
// go of its own only; a text larger than the whole budget is not kept and pushes nothing out.
TEST(GatewayReplayBudget, KeepsTheNewestOfAllOwnersWithinTheBudget) {
  TGatewayReplayBudget budget(100);
  const int a = 0, b = 0;
  auto a1 = Text(40), b1 = Text(40), a2 = Text(40);
  std::weak_ptr<const std::string> wa1 = a1, wb1 = b1, wa2 = a2;
  budget.Keep(&a, std::move(a1));
  budget.Keep(&b, std::move(b1));
  EXPECT_EQ(budget.Bytes(), 80u);
  budget.Keep(&a, std::move(a2));
  EXPECT_TRUE(wa1.expired());
  EXPECT_FALSE(wb1.expired());
  EXPECT_FALSE(wa2.expired());
  EXPECT_EQ(budget.Bytes(), 80u);

  auto huge = Text(101);
  std::weak_ptr<const std::string> whuge = huge;
  budget.Keep(&b, std::move(huge));
  EXPECT_TRUE(whuge.expired());
  EXPECT_FALSE(wb1.expired());
  EXPECT_EQ(budget.Bytes(), 80u);

  budget.Release(&a);
  EXPECT_TRUE(wa2.expired());
  EXPECT_FALSE(wb1.expired());
  EXPECT_EQ(budget.Bytes(), 40u);
  budget.Release(&b);
  EXPECT_TRUE(wb1.expired());
  EXPECT_EQ(budget.Bytes(), 0u);
}

}  // namespace
}  // namespace ostrakel
