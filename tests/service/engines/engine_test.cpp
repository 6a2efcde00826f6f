/*
 * Checks what the service settles at start-up: which model folders to search, which engine to run
 * and why, how options are read, and how many cores and workers to count on. The engine tests take
 * EngineSettings through ChooseEngine, and one goes on to MakeEngine, with empty temporary folders
 * so that models and language data are sure to be absent. The core tests act on state outside
 * themselves: SetBudgetCores sets the total that SpareCores works from, and the affinity mask
 * belongs to the running thread.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/engines/engine.h"
#include "service/engines/thread_budget.h"
#include "engines/busy_workers.h"
#include "service/options.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using test::BusyWorkers;
using Paths = std::vector<std::filesystem::path>;

// An XDG_DATA_HOME that is null, empty or relative counts as not set, and HOME is used in its
// place. With neither, only the package's folder is left.
TEST(ModelFolders, AGivenFolderIsTheOnlyOneElseTheUsersThenThePackagesFolder) {
  struct Case {
    const char* name;
    std::string models;
    const char* xdg;
    const char* home;
    Paths expected;
  };
  const std::string package = "/usr/share/ocrdesk-service/models";
  const std::vector<Case> cases = {
      {"--models", "/opt/m", "/x", "/home/a", {"/opt/m"}},
      {"XDG_DATA_HOME", "", "/x/data", "/home/a", {"/x/data/ocrdesk/models", package}},
      {"HOME", "", nullptr, "/home/a", {"/home/a/.local/share/ocrdesk/models", package}},
      {"empty XDG_DATA_HOME", "", "", "/home/a", {"/home/a/.local/share/ocrdesk/models", package}},
      {"relative XDG_DATA_HOME", "", "data", "/home/a", {"/home/a/.local/share/ocrdesk/models", package}},
      {"neither", "", nullptr, nullptr, {package}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ModelFolders(c.models, c.xdg, c.home), c.expected) << c.name;
}

TEST(EngineKind, NamesReadBackAndOthersAreRefused) {
  for (const EngineKind kind : {EngineKind::Auto, EngineKind::PpOcr, EngineKind::Tesseract})
    EXPECT_EQ(ParseEngineKind(EngineName(kind)), kind);
  // Matching is exact: a capital letter or a trailing space is enough for a refusal.
  for (const char* bad : {"", "Tesseract", "paddle", "auto "})
    EXPECT_THROW(ParseEngineKind(bad), std::invalid_argument) << bad;
}

TEST(ChooseEngine, TesseractWhenAskedOrWhenAutoFindsNoPpOcrAndTheLineSaysWhy) {
  test::TempDir empty;
  EngineSettings settings;
  settings.languages = "eng";
  settings.tessdata = "/data/tess";
  settings.kind = EngineKind::Tesseract;
  // Tesseract is asked for by name here, so the settings must come through unchanged; below, Auto
  // has to reach it by finding no models in the one folder given.
  const EngineChoice asked = ChooseEngine(settings, {empty.path()});
  EXPECT_EQ(asked.kind, EngineKind::Tesseract);
  EXPECT_EQ(asked.languages, "eng");
  EXPECT_EQ(asked.tessdata, "/data/tess");
  EXPECT_NE(asked.why.find("tesseract"), std::string::npos) << asked.why;

  settings.kind = EngineKind::Auto;
  const EngineChoice automatic = ChooseEngine(settings, {empty.path()});
  EXPECT_EQ(automatic.kind, EngineKind::Tesseract);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(automatic.why.rfind("engine: tesseract (", 0), 0u) << automatic.why;
}

TEST(ChooseEngine, PpOcrThatCannotRunIsAStartUpErrorThatSaysWhatToDo) {
  test::TempDir empty;
  EngineSettings settings;
  settings.kind = EngineKind::PpOcr;
  try {
    ChooseEngine(settings, {empty.path()});
    // Reached only when nothing was thrown; without it a silent success would pass the test.
    FAIL() << "chose PP-OCR without its models";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("--engine tesseract"), std::string::npos) << e.what();
  }
}

TEST(MakeEngine, TesseractWithoutItsLanguageDataNamesWhatIsMissing) {
  test::TempDir empty;
  EngineSettings settings;
  settings.kind = EngineKind::Tesseract;
  settings.languages = "chi_sim";
  settings.tessdata = empty.path().string();
  try {
    // Both calls stand inside the try, so the error may come from the choice or from the making.
    // Its text must name the language and the folder searched.
    MakeEngine(ChooseEngine(settings, {}));
    FAIL() << "made an engine without language data";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("chi_sim"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(empty.path().string()), std::string::npos) << e.what();
  }
}

TEST(ServiceOptions, EngineAndModelsAndADesktopSizedDefaultOfWorkers) {
  ServiceOptions options;
  std::string usage;
  ASSERT_TRUE(ParseServiceOptions({"--engine", "tesseract", "--models", "/m", "--cert", "c", "--key", "k"},
                                  options, usage));
  EXPECT_EQ(options.engine.kind, EngineKind::Tesseract);
  EXPECT_EQ(options.engine.models, "/m");
  ServiceOptions defaults;
  ASSERT_TRUE(ParseServiceOptions({"--cert", "c", "--key", "k"}, defaults, usage));
  EXPECT_EQ(defaults.engine.kind, EngineKind::Auto);
  // A bad engine name is thrown, not reported through the return value as the ASSERT_TRUE calls
  // above read it.
  EXPECT_THROW(ParseServiceOptions({"--engine", "best", "--cert", "c", "--key", "k"}, options, usage),
               std::invalid_argument);
  struct Case {
    unsigned cores;
    std::size_t workers;
  };
  // The result stays between one and four: 0 cores still gives 1 worker, 3 give 3, and 15 or 128
  // give 4.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{15, 4}, Case{128, 4}})
    EXPECT_EQ(DefaultWorkers(c.cores), c.workers) << c.cores << " cores";
}

// A loop fans out to the cores no worker holds; the thread that begins it runs on one of them
// whether or not it holds one itself.
TEST(ThreadBudget, SpareCoresAreThoseNoThreadHoldsBesidesTheCallersOwn) {
  struct Case {
    unsigned cores, others;
    int callerHolds; // nested holds count once
    unsigned spare;
  } cases[] = {{4, 0, 0, 3}, {4, 0, 1, 3}, {4, 0, 2, 3}, {4, 1, 1, 2}, {4, 2, 0, 1},
               {4, 3, 1, 0}, {4, 3, 0, 0}, {2, 4, 1, 0}, {1, 0, 0, 0}, {15, 3, 1, 11}};
  for (const Case& c : cases) {
    SetBudgetCores(c.cores);
    // The constructor waits until all the others hold, so SpareCores cannot be read too early.
    const BusyWorkers others(c.others);
    std::vector<std::unique_ptr<HeldCore>> held;
    for (int i = 0; i < c.callerHolds; ++i)
      held.push_back(std::make_unique<HeldCore>());
    // With 4 cores, 2 others and a caller that holds none, 4 - 2 - 1 leaves 1. With 2 cores and 4
    // others the result stops at 0 and does not wrap round.
    EXPECT_EQ(SpareCores(), c.spare) << c.cores << " cores, " << c.others << " others, caller " << c.callerHolds;
  }
  SetBudgetCores(4);
  EXPECT_EQ(SpareCores(), 3u) << "the holds above were all given back";
}

// A service pinned to some cores (taskset, a container's cpuset) counts those, not the machine's.
TEST(ServiceOptions, UsableCoresAreThoseTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // A pid of 0 means the calling thread. The count is kept in a variable and the old mask put back
  // before it is checked, so that later tests do not run pinned to one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = UsableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(pinned, 1u);
}

} // namespace
} // namespace ocrdesk
