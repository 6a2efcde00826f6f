#pragma once

namespace ocrdesk {

// The cores the service may run on, shared by its workers and the engines' parallel loops. A
// worker holds one core while it runs a piece of work; a parallel loop fans out only to the cores
// that nobody holds. So a lone request gets every core, while several requests each keep the one
// their worker holds, and workers and loops together never run more threads than the cores given.
// Process-wide, as the engines' loop pools are.

// The cores given (at least 1). Set once at start, before the workers run.
void SetBudgetCores(unsigned cores);
unsigned BudgetCores();

// While one lives, the calling thread counts as running on one of the cores. Nested holds on one
// thread count once.
class HeldCore {
public:
  HeldCore();
  ~HeldCore();
  HeldCore(const HeldCore&) = delete;
  HeldCore& operator=(const HeldCore&) = delete;
};

// The cores a parallel loop begun on this thread may take besides the one it runs on: those no
// thread holds, less this thread's own when it holds none (it runs the loop anyway).
unsigned SpareCores();

} // namespace ocrdesk
