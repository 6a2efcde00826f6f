/*
 * Maps engine names to kinds and back, lists the folders to search for models, and holds the
 * checks behind time limits and OpenMP threads. Stop::Check turns a reached limit into an
 * exception, which ends the work at the engine's next check. The OpenMP pair works through the
 * environment: one call writes the variable, the other reads it back.
 */
#include "service/engines/engine.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "service/wire/request_error.h"

namespace ocrdesk {

// Cancellation is tested first, so a request that is both cancelled and late reports the departed
// client.
void Stop::Check() const {
  if (Cancelled())
    throw RequestError(RequestFault::TimeLimit, "The client went away before the recognition ended");
  if (Clock::now() >= deadline_)
    throw RequestError(RequestFault::TimeLimit, "The recognition time limit was reached");
}

EngineKind ParseEngineKind(const std::string& name) {
  if (name == "auto") return EngineKind::Auto;
  if (name == "ppocr") return EngineKind::PpOcr;
  if (name == "tesseract") return EngineKind::Tesseract;
  throw std::invalid_argument("--engine needs auto, ppocr or tesseract, not \"" + name + "\"");
}

const char* EngineName(EngineKind kind) {
  switch (kind) {
  case EngineKind::Auto: return "auto";
  case EngineKind::PpOcr: return "ppocr";
  case EngineKind::Tesseract: return "tesseract";
  }
  return "auto";
}

std::vector<std::filesystem::path> ModelFolders(const std::string& models, const char* xdgDataHome,
                                                const char* home) {
  if (!models.empty()) return {models};
  std::vector<std::filesystem::path> folders;
  // A relative XDG_DATA_HOME is invalid and is ignored, as the base-directory rules say.
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/')
    folders.push_back(std::filesystem::path(xdgDataHome) / "ocrdesk" / "models");
  else if (home != nullptr && home[0] != '\0')
    folders.push_back(std::filesystem::path(home) / ".local" / "share" / "ocrdesk" / "models");
  folders.emplace_back("/usr/share/ocrdesk-service/models");
  return folders;
}

// The last argument replaces a value already set, such as 4, so EngineThreadsLimited then finds
// exactly "1".
void LimitEngineThreads() {
  setenv("OMP_THREAD_LIMIT", "1", 1);
}

bool EngineThreadsLimited() {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  return limit != nullptr && std::string_view(limit) == "1";
}

} // namespace ocrdesk
