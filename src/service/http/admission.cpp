#include "service/http/admission.h"

namespace ocrdesk {

std::unique_ptr<ConnectionCaps::Slot> ConnectionCaps::TryTake(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return nullptr;
  std::size_t& mine = perAddress_[address];
  if (mine >= perClient_) {
    if (mine == 0) perAddress_.erase(address);
    return nullptr;
  }
  ++mine;
  ++open_;
  return std::make_unique<Slot>(*this, address);
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionCaps::Give(const std::string& address) {
  std::lock_guard lock(mutex_);
  --open_;
  const auto it = perAddress_.find(address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool ByteBudget::TryTake(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void ByteBudget::Give(std::size_t n) {
  std::lock_guard lock(mutex_);
  used_ -= n;
}

bool BudgetLease::GrowTo(std::size_t total) {
  if (total <= held_) return true;
  if (!budget_.TryTake(total - held_)) return false;
  held_ = total;
  return true;
}

} // namespace ocrdesk
