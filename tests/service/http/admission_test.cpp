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
  held.push_back(caps.Take("10.0.0.1").slot);
  held.push_back(caps.Take("10.0.0.1").slot);
  EXPECT_EQ(caps.Take("10.0.0.1").refusal, ConnectionCaps::Refusal::AddressCap);
  held.push_back(caps.Take("10.0.0.2").slot);
  for (const auto& slot : held)
    ASSERT_NE(slot, nullptr);
  EXPECT_EQ(caps.open(), 3u);
  // Nobody waits for a request (no slot says so), so nobody can be closed for room.
  EXPECT_EQ(caps.Take("10.0.0.3").refusal, ConnectionCaps::Refusal::AllBusy);
  // A refused address holds nothing afterwards; a slot given back counts for its own address.
  held.erase(held.begin());
  EXPECT_EQ(caps.open(), 2u);
  auto third = caps.Take("10.0.0.3").slot;
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(caps.Take("10.0.0.1").slot, nullptr);
  held.clear();
  third.reset();
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_NE(caps.Take("10.0.0.1").slot, nullptr);
}

TEST(ConnectionCaps, AtTheCapTheOldestWaitingConnectionIsClosedForTheNewOne) {
  ConnectionCaps caps(3, 3);
  std::vector<std::string> closed;
  std::vector<std::unique_ptr<ConnectionCaps::Slot>> held;
  for (const char* name : {"a", "b", "c"}) {
    held.push_back(caps.Take(std::string("10.0.0.") + name).slot);
    held.back()->OnEvict([&closed, name] { closed.push_back(name); });
    held.back()->Waiting();
  }
  // "a" has sent a request, and "b" waits again after a reply: "c" is now the oldest waiting.
  held[0]->Busy();
  held[1]->Waiting();
  ConnectionCaps::Taken first = caps.Take("10.0.0.9");
  ASSERT_NE(first.slot, nullptr);
  EXPECT_TRUE(first.evicted);
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  EXPECT_EQ(caps.open(), 3u);
  ConnectionCaps::Taken second = caps.Take("10.0.0.9");
  ASSERT_NE(second.slot, nullptr);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b"}));
  // Only "a" and the two new ones are left, none waiting: the next is refused, and nothing closes.
  EXPECT_EQ(caps.Take("10.0.0.8").refusal, ConnectionCaps::Refusal::AllBusy);
  EXPECT_EQ(closed.size(), 2u);
  // The closed ones give back nothing more when they go; "a" does.
  held[1].reset();
  held[2].reset();
  EXPECT_EQ(caps.open(), 3u);
  held[0].reset();
  EXPECT_EQ(caps.open(), 2u);
  EXPECT_NE(caps.Take("10.0.0.3").slot, nullptr);
  // An address at its own cap is refused even when another could be closed for it.
  ConnectionCaps small(2, 1);
  auto waiting = small.Take("10.0.0.1").slot;
  waiting->OnEvict([&closed] { closed.push_back("waiting"); });
  waiting->Waiting();
  EXPECT_EQ(small.Take("10.0.0.1").refusal, ConnectionCaps::Refusal::AddressCap);
  EXPECT_EQ(closed.size(), 2u);
}

TEST(ByteBudget, LeasesGrowWithinTheBudgetAndAnAddressesShareAndGiveBackWhatTheyHeld) {
  ByteBudget budget(100, 70);
  {
    BudgetLease first(budget, "10.0.0.1");
    EXPECT_TRUE(first.GrowTo(60));
    EXPECT_TRUE(first.GrowTo(30)); // never shrinks
    EXPECT_EQ(first.held(), 60u);
    BudgetLease second(budget, "10.0.0.1");
    EXPECT_FALSE(second.GrowTo(11)); // past the address's share
    EXPECT_TRUE(second.GrowTo(10));
    BudgetLease third(budget, "10.0.0.2");
    EXPECT_FALSE(third.GrowTo(31)); // past the whole budget
    EXPECT_EQ(third.held(), 0u);
    EXPECT_TRUE(third.GrowTo(30));
  }
  BudgetLease whole(budget, "10.0.0.2");
  EXPECT_TRUE(whole.GrowTo(70));
}

TEST(ByteBudget, AnAddressesShareFollowsItsShareOfConnectionsAndHoldsOneLargestBody) {
  struct Case {
    std::size_t budget, maxBody, connections, perClient, share;
  };
  for (const Case& c : {Case{1000, 100, 1000, 64, 100}, Case{1000, 10, 100, 50, 500},
                        Case{1000, 10, 100, 1000, 1000}, Case{1000, 1000, 10, 1, 1000}}) {
    EXPECT_EQ(BodyShareOfOneAddress(c.budget, c.maxBody, c.connections, c.perClient), c.share)
        << c.budget << " " << c.maxBody << " " << c.connections << " " << c.perClient;
  }
}

} // namespace
} // namespace ocrdesk
