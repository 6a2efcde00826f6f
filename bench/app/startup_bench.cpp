// Whole-process start-up: from posix_spawn of the program to its main window's
// first paint, beside a bare Qt window built the same way, in one run. Run it
// with a display (xvfb-run); startup_bench.sh does that.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Spawns the probe, waits for its byte, and returns the time to it in seconds.
double TimeToFirstPaint(const char* program) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  const std::string fd = std::to_string(pipeFds[1]);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(fd.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
  ::close(pipeFds[1]);
  char byte = 0;
  ssize_t got;
  do
    got = ::read(pipeFds[0], &byte, 1);
  while (got < 0 && errno == EINTR);
  const auto painted = std::chrono::steady_clock::now();
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(painted - start).count();
}

void Run(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    const double seconds = TimeToFirstPaint(program);
    if (seconds < 0) {
      state.SkipWithError("the probe did not paint (is a display set?)");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StartupOcrdesk(benchmark::State& state) {
  Run(state, OCRDESK_PROBE);
}
void BM_StartupBareQtWindow(benchmark::State& state) {
  Run(state, BARE_PROBE);
}

BENCHMARK(BM_StartupBareQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartupOcrdesk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
