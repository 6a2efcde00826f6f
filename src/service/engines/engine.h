#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/pictures/preprocess.h"
#include "service/wire/lines.h"

namespace ocrdesk {

// When one request's work must end: its deadline (which starts when the request is accepted), or
// the client going away. Engines check it between their steps, so a long picture gives up soon after
// either happens.
class Stop {
public:
  using Clock = std::chrono::steady_clock;

  explicit Stop(Clock::time_point deadline, std::shared_ptr<const std::atomic<bool>> cancelled = nullptr)
      : deadline_(deadline), cancelled_(std::move(cancelled)) {}

  Clock::time_point deadline() const { return deadline_; }
  bool Cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }
  bool Reached() const { return Cancelled() || Clock::now() >= deadline_; }
  // Throws RequestError(TimeLimit) once the deadline has passed or the client has gone; a client
  // that has gone reads no reply, so its message only has to be true.
  void Check() const;

private:
  Clock::time_point deadline_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// What an engine's FindLines learnt about one picture that its ReadLine needs (a rescaled copy,
// the lines' exact outlines, ...). It is read by several engines of the same kind at once, each on
// its own thread, so it is never changed after FindLines returns.
class PageLayout {
public:
  virtual ~PageLayout() = default;
  // The lines in reading order, in the sent picture's pixels.
  std::vector<LineBox> lines;
  // What reading each line costs against the others (any unit), for an engine whose lines' boxes
  // do not say (an entry that reads several lines side by side); empty otherwise.
  std::vector<double> costs;
};

// What reading one found line gave.
struct LineReading {
  // Usually that line with its text, none when nothing readable is there; a region that turned out
  // to hold several lines gives each with its own box, in reading order.
  std::vector<RecognizedLine> lines;
  // Regions whose text was given up: something was read, too unsure to show.
  int dropped = 0;
};

// A recognition engine. It knows nothing of HTTP: a prepared picture in, lines with boxes in the
// sent picture's pixels out. An engine is used by one thread at a time; the dispatcher gives each
// worker its own, and reads the lines of one picture on several of them at once.
class Engine {
public:
  virtual ~Engine() = default;
  // Throws RequestError (TimeLimit once stop is reached, Internal when the engine fails).
  virtual std::shared_ptr<const PageLayout> FindLines(const PreparedPicture& picture, const Stop& stop) = 0;
  // The layout comes from FindLines of an engine of the same kind, maybe another one.
  virtual LineReading ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) = 0;
};

enum class EngineKind { Auto, PpOcr, Tesseract };

// "auto", "ppocr" or "tesseract"; throws std::invalid_argument otherwise.
EngineKind ParseEngineKind(const std::string& name);
const char* EngineName(EngineKind kind);

struct EngineSettings {
  EngineKind kind = EngineKind::Auto;
  std::string models;                   // --models; empty: the usual folders
  std::string languages = "chi_sim+eng"; // Tesseract's
  std::string tessdata;                 // empty: Tesseract's own folder
};

// The folders looked in for the PP-OCR models, in order: --models alone when given; otherwise the
// user's data folder, then the one the package installs.
std::vector<std::filesystem::path> ModelFolders(const std::string& models, const char* xdgDataHome,
                                                const char* home);

// The engine to run, with the folder its models are in. why is the one log line that tells which
// engine was chosen and, for auto, the reason.
struct EngineChoice {
  EngineKind kind = EngineKind::Tesseract;
  std::filesystem::path models;
  std::string languages;
  std::string tessdata;
  std::string why;
};

// Resolves auto and checks that what the chosen engine needs is there; throws std::runtime_error
// with a message for the operator otherwise.
EngineChoice ChooseEngine(const EngineSettings& settings, const std::vector<std::filesystem::path>& folders);

// The only place that names the concrete engines. Throws std::runtime_error with a message for the
// operator when the engine cannot be made (missing or damaged data).
std::unique_ptr<Engine> MakeEngine(const EngineChoice& choice);

// Parallelism comes from the workers, so the engines' own thread teams (OpenMP) are held to one
// thread: teams per engine would only fight over the same cores. Puts OMP_THREAD_LIMIT=1 into the
// environment; OpenMP reads it when it loads, so it counts for a process started after this call
// (the service restarts itself with it).
void LimitEngineThreads();
bool EngineThreadsLimited();

// The engines' parallel loops share the cores given with the workers (see thread_budget.h): sets the
// budget, and puts the chosen engine's loops on a pool that keeps to it. Call once, before the first
// engine is made and before the workers start.
void ShareEngineThreads(const EngineChoice& choice, unsigned cores);

} // namespace ocrdesk
