/*
 * Starts real child processes through RunIsolated and checks the outcome, exit code and output it
 * returns, and what the parent is left with. Shell wraps a one-line script with a time and output
 * limit, so a case needs little more than its script. ApplyHelperLimits changes the process that
 * calls it, so it is tried in a forked child that reports back through its exit status.
 */
#include "metafile/metafile_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ocrdesk {
namespace {

IsolatedResult Shell(const std::string& script, std::span<const std::uint8_t> input = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                     std::size_t max_output = 1 << 20) {
  IsolatedRunLimits limits;
  limits.timeout = timeout;
  limits.max_output = max_output;
  return RunIsolated({"/bin/sh", "-c", script}, input, limits);
}

TEST(IsolatedRun, PassesInputAndCollectsOutputLargerThanAPipeHolds) {
  // Three megabytes are far more than a pipe buffers, so the parent has to read while it is still
  // writing: cat stops reading once its own output is stuck. The 4 MiB output limit leaves room
  // for all of it.
  std::vector<std::uint8_t> input(3u << 20);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  const IsolatedResult r = Shell("cat", input, std::chrono::milliseconds(10000), 4u << 20);
  ASSERT_EQ(r.outcome, IsolatedOutcome::Exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, std::string(input.begin(), input.end()));
}

TEST(IsolatedRun, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    IsolatedOutcome outcome;
    int exit_code;
    const char* output;
  };
  // Only a child that exits by itself yields a code and its output. In the other outcomes the code
  // is -1 and the output is dropped, as with "half". The exec makes the sleeper the direct child,
  // so killing it leaves no grandchild behind.
  const Case cases[] = {
      {"printf ok; exit 3", IsolatedOutcome::Exited, 3, "ok"},
      {"printf half; kill -SEGV $$", IsolatedOutcome::Crashed, -1, ""},
      {"kill -ABRT $$", IsolatedOutcome::Crashed, -1, ""},
      {"printf x; exec sleep 30", IsolatedOutcome::TimedOut, -1, ""},
      {"exec 1>&-; exec sleep 30", IsolatedOutcome::TimedOut, -1, ""}, // closes its output, never exits
      {"exec yes", IsolatedOutcome::OutputTooLarge, -1, ""},
      {"printf 'no stderr' >&2; printf out", IsolatedOutcome::Exited, 0, "out"},
  };
  for (const Case& c : cases) {
    const IsolatedResult r = Shell(c.script, {}, std::chrono::milliseconds(400));
    EXPECT_EQ(r.outcome, c.outcome) << c.script;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

TEST(IsolatedRun, TheChildInheritsNoOtherDescriptors) {
  const int stray = dup(STDIN_FILENO); // without close-on-exec, as another thread might leave one
  ASSERT_GE(stray, 3);
  const IsolatedResult r = Shell("ls /proc/self/fd");
  close(stray);
  ASSERT_EQ(r.outcome, IsolatedOutcome::Exited);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST(IsolatedRun, AMissingProgramCannotStart) {
  const IsolatedResult r = RunIsolated({"/nonexistent/ocrdesk-metafile"}, {}, IsolatedRunLimits{});
  EXPECT_EQ(r.outcome, IsolatedOutcome::CouldNotStart);
}

TEST(IsolatedRun, LeavesNoChildBehind) {
  Shell("exec sleep 30", {}, std::chrono::milliseconds(100));
  Shell("exec yes", {}, std::chrono::milliseconds(2000), 1000);
  // With WNOHANG a running child would give 0 and an unreaped one its pid; -1 with ECHILD means
  // there is neither.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(HelperLimits, CapMemoryAndCpuAndForbidFiles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
#endif
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ApplyHelperLimits();
    rlimit cpu{}, core{}, fsize{};
    getrlimit(RLIMIT_CPU, &cpu);
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_FSIZE, &fsize);
    // The volatile pointer keeps the compiler from removing the unused allocation, which has to be
    // really attempted and refused.
    void* volatile big = std::malloc(std::size_t{600} << 20);
    const bool ok =
        big == nullptr && cpu.rlim_cur == kHelperCpuSeconds && core.rlim_max == 0 && fsize.rlim_max == 0;
    std::free(big);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MetafileHelper, IsFoundInTheBuildTree) {
  const std::string path = MetafileHelperPath();
  // Without a slash, npos + 1 wraps to 0 and the whole path is compared.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "ocrdesk-metafile");
  EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
}

} // namespace
} // namespace ocrdesk
