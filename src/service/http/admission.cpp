/*
 * Limits connections and bytes, both in total and per client address. ConnectionCaps::Take hands
 * out a Slot, which enters and leaves a queue of idle connections through Waiting and Busy; when
 * the total is reached, Take evicts from the front of that queue. ByteBudget keeps similar counts
 * for bytes, and BudgetLease asks it only for the growth beyond what it holds.
 */
#include "service/http/admission.h"

#include <algorithm>

namespace ocrdesk {

void ConnectionCaps::Slot::OnEvict(std::function<void()> evict) {
  std::lock_guard lock(caps_.mutex_);
  evict_ = std::move(evict);
}

void ConnectionCaps::Slot::Waiting() {
  std::lock_guard lock(caps_.mutex_);
  // An evicted slot is no longer counted, so it must not return to the queue and be chosen again.
  if (evicted_) return;
  if (waiting_) caps_.waiting_.erase(waitingAt_);
  waitingAt_ = caps_.waiting_.insert(caps_.waiting_.end(), this);
  waiting_ = true;
}

void ConnectionCaps::Slot::Busy() {
  std::lock_guard lock(caps_.mutex_);
  if (waiting_) caps_.waiting_.erase(waitingAt_);
  waiting_ = false;
}

ConnectionCaps::Taken ConnectionCaps::Take(const std::string& address) {
  Taken taken;
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    // This creates a zero entry for a new address, which is why a refusal below erases it again.
    std::size_t& mine = perAddress_[address];
    if (mine >= perClient_) {
      taken.refusal = Refusal::AddressCap;
      return taken;
    }
    if (open_ >= total_) {
      // A connection chosen before it set how to close it cannot be closed; it is skipped.
      const auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [](Slot* s) { return s->evict_ != nullptr; });
      if (oldest == waiting_.end()) {
        if (mine == 0) perAddress_.erase(address);
        taken.refusal = Refusal::AllBusy;
        return taken;
      }
      // The victim stops counting now: it is closed at once, and the new connection must not wait.
      Slot& victim = **oldest;
      waiting_.erase(oldest);
      victim.waiting_ = false;
      victim.evicted_ = true;
      evict = std::move(victim.evict_);
      --open_;
      ForgetAddress(victim.address_);
      taken.evicted = true;
    }
    // Looked up afresh instead of through mine: if the victim was this address's only connection,
    // ForgetAddress has just erased that entry.
    ++perAddress_[address];
    ++open_;
    taken.slot = std::make_unique<Slot>(*this, address);
  }
  // Called after the mutex is released, since closing the connection may come back to Busy or
  // Give, which lock it.
  if (evict) evict();
  return taken;
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionCaps::Give(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.waiting_) waiting_.erase(slot.waitingAt_);
  // Take already lowered both counts for an evicted slot; doing it again would count it out twice.
  if (slot.evicted_) return;
  --open_;
  ForgetAddress(slot.address_);
}

void ConnectionCaps::ForgetAddress(const std::string& address) {
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool ByteBudget::TryTake(const std::string& address, std::size_t n) {
  std::lock_guard lock(mutex_);
  std::size_t& mine = perAddress_[address];
  // Subtracting from the limits avoids the overflow that used_ + n could have. With a limit of 100
  // and 90 used, 20 is refused because only 10 are left.
  if (n > limit_ - used_ || n > perClient_ - mine) {
    if (mine == 0) perAddress_.erase(address);
    return false;
  }
  used_ += n;
  mine += n;
  return true;
}

void ByteBudget::Give(const std::string& address, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= n;
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && (it->second -= n) == 0) perAddress_.erase(it);
}

// With 8 of 64 connections allowed per client, a budget of 64 MB gives a share of 8 MB; a maxBody
// of 16 MB raises it to 16, so one full body still fits. The budget itself is the upper bound.
std::size_t BodyShareOfOneAddress(std::size_t budget, std::size_t maxBody, std::size_t connections,
                                  std::size_t connectionsPerClient) {
  const double fraction =
      std::min(1.0, static_cast<double>(connectionsPerClient) / static_cast<double>(std::max<std::size_t>(connections, 1)));
  const auto proportional = static_cast<std::size_t>(static_cast<double>(budget) * fraction);
  return std::min(budget, std::max(proportional, maxBody));
}

// total is the whole size wanted, not an increment; on refusal held_ stays as it was.
bool BudgetLease::GrowTo(std::size_t total) {
  if (total <= held_) return true;
  if (!budget_.TryTake(address_, total - held_)) return false;
  held_ = total;
  return true;
}

} // namespace ocrdesk
