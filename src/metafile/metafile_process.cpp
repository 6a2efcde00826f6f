#include "metafile/metafile_process.h"

#include "common/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ocrdesk {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The input goes in through an anonymous file rather than a pipe: the child reads it at its own pace,
// and we never write into a pipe whose reader died (SIGPIPE would end the whole program).
UniqueFd InputFile(std::span<const std::uint8_t> input) {
  UniqueFd fd(memfd_create("ocrdesk-isolated-input", MFD_CLOEXEC));
  if (fd.Get() < 0 || !WriteAll(fd.Get(), input.data(), input.size()) || lseek(fd.Get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

bool IsExecutable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Starts the program with `in` as its standard input, `out` as its standard output and its errors
// going nowhere; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors that other threads opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and default handlers, whatever the caller's threads set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
}

// A running child, the time it has, and whether we have killed it.
struct Child {
  pid_t pid = -1;
  Clock::time_point deadline;
  bool killed = false;

  void Kill(IsolatedResult& result, IsolatedOutcome why) {
    kill(pid, SIGKILL);
    killed = true;
    result.outcome = why;
  }
};

// Reads the child's output until it ends, the deadline passes or the output passes its limit.
void CollectOutput(Child& child, int out, std::size_t maxOutput, IsolatedResult& result) {
  char buffer[65536];
  for (;;) {
    pollfd p{out, POLLIN, 0};
    const int ready = poll(&p, 1, MillisecondsLeft(child.deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      child.Kill(result, IsolatedOutcome::TimedOut);
      return;
    }
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // end of output (or a broken pipe, which ends it just the same)
    if (result.output.size() + static_cast<std::size_t>(n) > maxOutput) {
      child.Kill(result, IsolatedOutcome::OutputTooLarge);
      return;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
}

// The child closed its output; it may still linger (or hold the pipe open in a grandchild), so
// the deadline holds for its exit too. False when someone else reaped it: we cannot know how it
// ended.
bool AwaitExit(Child& child, int& status, IsolatedResult& result) {
  for (;;) {
    const pid_t done = waitpid(child.pid, &status, child.killed ? 0 : WNOHANG);
    if (done == child.pid) return true;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      if (!child.killed) result.outcome = IsolatedOutcome::Crashed;
      return false;
    }
    if (MillisecondsLeft(child.deadline) == 0) {
      child.Kill(result, IsolatedOutcome::TimedOut);
      continue;
    }
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

} // namespace

IsolatedResult RunIsolated(const std::vector<std::string>& argv, std::span<const std::uint8_t> input,
                           const IsolatedRunLimits& limits) {
  IsolatedResult result;
  if (argv.empty()) return result;
  Child child;
  child.deadline = Clock::now() + limits.timeout;

  UniqueFd in = InputFile(input);
  if (!in.Valid()) return result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  UniqueFd outRead(pipeFds[0]), outWrite(pipeFds[1]);
  child.pid = Spawn(argv, in.Get(), outWrite.Get());
  if (child.pid < 0) return result;
  outWrite.Reset();
  in.Reset();

  CollectOutput(child, outRead.Get(), limits.max_output, result);
  int status = 0;
  if (!AwaitExit(child, status, result)) return result;
  if (child.killed) {
    result.output.clear();
    return result;
  }
  if (WIFEXITED(status)) {
    result.outcome = IsolatedOutcome::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = IsolatedOutcome::Crashed;
    result.output.clear();
  }
  return result;
}

std::string MetafileHelperPath() {
  static const char kName[] = "ocrdesk-metafile";
  std::string exe, beside;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    exe.assign(self, static_cast<std::size_t>(n));
    beside = exe.substr(0, exe.rfind('/') + 1) + kName;
  }
  if (IsExecutable(beside)) return beside;
#if defined(OCRDESK_METAFILE_HELPER_BUILD_PATH) && defined(OCRDESK_BUILD_TREE)
  // Only a program that itself runs from this build tree looks there: an installed program never
  // executes whatever may later appear at a path of the machine it was built on.
  const std::string tree = OCRDESK_BUILD_TREE "/";
  if (exe.compare(0, tree.size(), tree) == 0 && IsExecutable(OCRDESK_METAFILE_HELPER_BUILD_PATH))
    return OCRDESK_METAFILE_HELPER_BUILD_PATH;
#endif
  return beside.empty() ? std::string(kName) : beside;
}

#if defined(__SANITIZE_ADDRESS__)
#define OCRDESK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OCRDESK_UNDER_ASAN 1
#endif
#endif

void ApplyHelperLimits() {
  const auto set = [](int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    setrlimit(resource, &limit);
  };
  // The soft limit sends SIGXCPU, the hard one SIGKILL a second later for a child that ignores it.
  set(RLIMIT_CPU, kHelperCpuSeconds, kHelperCpuSeconds + 1);
#ifndef OCRDESK_UNDER_ASAN
  set(RLIMIT_AS, kHelperAddressSpace, kHelperAddressSpace);
#endif
  set(RLIMIT_CORE, 0, 0);
  set(RLIMIT_FSIZE, 0, 0);
}

} // namespace ocrdesk
