#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ocrdesk {

// Connections open at once, in all and per client address. A connection holds its slot for its
// whole life; past either cap the newest is refused at once rather than queued, so nothing waits
// without limit and one address cannot take every slot.
class ConnectionCaps {
public:
  ConnectionCaps(std::size_t total, std::size_t perClient) : total_(total), perClient_(perClient) {}

  class Slot {
  public:
    Slot(ConnectionCaps& caps, std::string address) : caps_(caps), address_(std::move(address)) {}
    ~Slot() { caps_.Give(address_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    ConnectionCaps& caps_;
    std::string address_;
  };

  // None when a cap is reached.
  std::unique_ptr<Slot> TryTake(const std::string& address);
  std::size_t open() const;

private:
  void Give(const std::string& address);

  mutable std::mutex mutex_;
  std::size_t total_;
  std::size_t perClient_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> perAddress_;
};

// Bytes of request bodies held at once, across all connections.
class ByteBudget {
public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  bool TryTake(std::size_t n);
  void Give(std::size_t n);

private:
  std::mutex mutex_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// One request's share of the budget, given back when it goes.
class BudgetLease {
public:
  explicit BudgetLease(ByteBudget& budget) : budget_(budget) {}
  ~BudgetLease() { budget_.Give(held_); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  // Holds at least total bytes from now on; false (holding what it held) when the budget is spent.
  bool GrowTo(std::size_t total);
  std::size_t held() const { return held_; }

private:
  ByteBudget& budget_;
  std::size_t held_ = 0;
};

} // namespace ocrdesk
