#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/http/admission.h"

namespace ocrdesk {
namespace {

TEST(ConnectionCaps, CountsEachAddressAndAllTogetherAndGivesSlotsBack) {
  ConnectionCaps caps(3, 2);
  std::vector<std::unique_ptr<ConnectionCaps::Slot>> held;
  held.push_back(caps.TryTake("10.0.0.1"));
  held.push_back(caps.TryTake("10.0.0.1"));
  EXPECT_EQ(caps.TryTake("10.0.0.1"), nullptr);
  held.push_back(caps.TryTake("10.0.0.2"));
  for (const auto& slot : held)
    ASSERT_NE(slot, nullptr);
  EXPECT_EQ(caps.open(), 3u);
  EXPECT_EQ(caps.TryTake("10.0.0.3"), nullptr);
  // A refused address holds nothing afterwards; a slot given back counts for its own address.
  held.erase(held.begin());
  EXPECT_EQ(caps.open(), 2u);
  auto third = caps.TryTake("10.0.0.3");
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(caps.TryTake("10.0.0.1"), nullptr);
  held.clear();
  third.reset();
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_NE(caps.TryTake("10.0.0.1"), nullptr);
}

TEST(ByteBudget, LeasesGrowWithinTheBudgetAndGiveBackWhatTheyHeld) {
  ByteBudget budget(100);
  {
    BudgetLease first(budget);
    EXPECT_TRUE(first.GrowTo(60));
    EXPECT_TRUE(first.GrowTo(30)); // never shrinks
    EXPECT_EQ(first.held(), 60u);
    BudgetLease second(budget);
    EXPECT_FALSE(second.GrowTo(41));
    EXPECT_EQ(second.held(), 0u);
    EXPECT_TRUE(second.GrowTo(40));
    EXPECT_FALSE(first.GrowTo(61));
  }
  BudgetLease whole(budget);
  EXPECT_TRUE(whole.GrowTo(100));
}

} // namespace
} // namespace ocrdesk
