/*
 * Keeps one process-wide count of the threads holding a core, with a per-thread depth so that
 * nested holds count once, and derives the spare cores from it.
 */
#include "service/engines/thread_budget.h"

#include <algorithm>
#include <atomic>

namespace ocrdesk {

namespace {

std::atomic<unsigned> gCores{1};
std::atomic<unsigned> gHeld{0};
thread_local unsigned tHolds = 0;

} // namespace

void SetBudgetCores(unsigned cores) {
  gCores.store(std::max(1u, cores), std::memory_order_relaxed);
}

unsigned BudgetCores() {
  return gCores.load(std::memory_order_relaxed);
}

HeldCore::HeldCore() {
  if (tHolds++ == 0) gHeld.fetch_add(1, std::memory_order_relaxed);
}

HeldCore::~HeldCore() {
  if (--tHolds == 0) gHeld.fetch_sub(1, std::memory_order_relaxed);
}

unsigned SpareCores() {
  // With 4 cores and 2 held by other threads, busy is 3 and one core is spare.
  const unsigned busy = gHeld.load(std::memory_order_relaxed) + (tHolds == 0 ? 1u : 0u);
  const unsigned cores = BudgetCores();
  return cores > busy ? cores - busy : 0u;
}

} // namespace ocrdesk
