#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ocrdesk {

// Connections open at once, in all and per client address. Past an address's cap its newest
// connection is refused at once. At the cap in all, the oldest connection that is still waiting for
// a request (its handshake, or the headers of its next request) is closed to make room, since
// reconnecting at once would otherwise let idle clients keep every slot; only when every connection
// has sent a request is the newest refused.
class ConnectionCaps {
public:
  ConnectionCaps(std::size_t total, std::size_t perClient) : total_(total), perClient_(perClient) {}

  class Slot {
  public:
    Slot(ConnectionCaps& caps, std::string address) : caps_(caps), address_(std::move(address)) {}
    ~Slot() { caps_.Give(*this); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    const std::string& address() const { return address_; }
    // How the connection is closed when its slot is taken for another; called once, on the thread
    // that takes it, so it must only hand the closing over to the connection's own thread.
    void OnEvict(std::function<void()> evict);
    // The connection waits for a request from now on (the newest to do so), or has one.
    void Waiting();
    void Busy();

  private:
    friend class ConnectionCaps;
    ConnectionCaps& caps_;
    std::string address_;
    std::function<void()> evict_;
    std::list<Slot*>::iterator waitingAt_;
    bool waiting_ = false;
    bool evicted_ = false;
  };

  enum class Refusal { None, AddressCap, AllBusy };
  struct Taken {
    std::unique_ptr<Slot> slot; // none when refused
    Refusal refusal = Refusal::None;
    bool evicted = false; // another connection was closed to make room
  };

  Taken Take(const std::string& address);
  std::size_t open() const;

private:
  void Give(Slot& slot);
  void ForgetAddress(const std::string& address);

  mutable std::mutex mutex_;
  std::size_t total_;
  std::size_t perClient_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> perAddress_;
  std::list<Slot*> waiting_; // oldest first
};

// Bytes of request bodies held at once, across all connections, and the share one address may
// hold: without it a few connections from one place could leave every other client "busy".
class ByteBudget {
public:
  ByteBudget(std::size_t limit, std::size_t perClient) : limit_(limit), perClient_(perClient) {}
  bool TryTake(const std::string& address, std::size_t n);
  void Give(const std::string& address, std::size_t n);

private:
  std::mutex mutex_;
  std::size_t limit_;
  std::size_t perClient_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> perAddress_;
};

// An address's share of the body budget follows its share of the connections, so that raising the
// per-address cap for a proxy in front raises this too; it always fits one body of the largest size.
std::size_t BodyShareOfOneAddress(std::size_t budget, std::size_t maxBody, std::size_t connections,
                                  std::size_t connectionsPerClient);

// One request's share of the budget, given back when it goes.
class BudgetLease {
public:
  BudgetLease(ByteBudget& budget, std::string address) : budget_(budget), address_(std::move(address)) {}
  ~BudgetLease() { budget_.Give(address_, held_); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  // Holds at least total bytes from now on; false (holding what it held) when the budget is spent.
  bool GrowTo(std::size_t total);
  std::size_t held() const { return held_; }

private:
  ByteBudget& budget_;
  std::string address_;
  std::size_t held_ = 0;
};

} // namespace ocrdesk
