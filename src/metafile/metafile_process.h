#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ocrdesk {

// Runs a program in a process of its own, feeds it input on its standard input and collects its
// standard output. posix_spawn (not a bare fork) because the caller is a multi-threaded Qt program:
// after fork only async-signal-safe calls are safe in the child, and the libraries we isolate are
// anything but; a freshly executed program also starts with an address space of its own, so its
// memory limit means what it says.
struct IsolatedRunLimits {
  std::chrono::milliseconds timeout{3000}; // wall clock, from start to exit
  std::size_t max_output = 0;
};

enum class IsolatedOutcome {
  Exited,         // exit_code holds the program's status
  Crashed,        // ended by a signal (including the CPU limit's)
  TimedOut,       // killed by us at the deadline
  OutputTooLarge, // killed by us when its output passed max_output
  CouldNotStart,
};

struct IsolatedResult {
  IsolatedOutcome outcome = IsolatedOutcome::CouldNotStart;
  int exit_code = -1;
  std::string output;
};

IsolatedResult RunIsolated(const std::vector<std::string>& argv, std::span<const std::uint8_t> input,
                           const IsolatedRunLimits& limits);

// The helper that converts metafiles: next to the running program, else (tests, a program run from
// the build tree) where this build put it.
std::string MetafileHelperPath();

// Limits the helper puts on itself before it reads a byte: CPU time, address space (not under
// AddressSanitizer, whose shadow memory dwarfs any sane limit), no core files, no files written.
inline constexpr int kHelperCpuSeconds = 2;
inline constexpr std::uint64_t kHelperAddressSpace = std::uint64_t{512} << 20;
void ApplyHelperLimits();

} // namespace ocrdesk
