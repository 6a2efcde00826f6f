// The one place that names the concrete engines: adding or swapping an engine means its own files
// and this one.
#include <system_error>

#include "service/engines/engine.h"
#include "service/engines/thread_budget.h"
#include "service/engines/ppocr/ppocr_engine.h"
#include "service/engines/ppocr/ppocr_models.h"
#include "service/engines/ppocr/ppocr_threads.h"
#include "service/engines/tesseract/tesseract_engine.h"

namespace ocrdesk {

namespace {

std::string Listed(const std::vector<std::filesystem::path>& folders) {
  std::string text;
  for (const auto& folder : folders)
    text += (text.empty() ? "" : ", ") + folder.string();
  return text;
}

EngineChoice TesseractChoice(const EngineSettings& settings, std::string why) {
  EngineChoice choice;
  choice.kind = EngineKind::Tesseract;
  choice.languages = settings.languages;
  choice.tessdata = settings.tessdata;
  choice.why = std::move(why);
  return choice;
}

} // namespace

EngineChoice ChooseEngine(const EngineSettings& settings, const std::vector<std::filesystem::path>& folders) {
  if (settings.kind == EngineKind::Tesseract)
    return TesseractChoice(settings, "engine: tesseract (as asked)");
  for (const auto& folder : folders) {
    if (!HoldsPpOcrModels(folder)) continue;
    // A folder that was made but is damaged is an error to mend, not a reason to read worse.
    CheckPpOcrModels(folder);
    EngineChoice choice;
    choice.kind = EngineKind::PpOcr;
    choice.models = folder;
    choice.why = "engine: ppocr (models from " + folder.string() + ")";
    return choice;
  }
  if (settings.kind == EngineKind::PpOcr && folders.size() == 1) {
    // One folder was named (--models): say what exactly is wrong with it.
    try {
      CheckPpOcrModels(folders.front());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + ", or start with --engine tesseract");
    }
  }
  if (settings.kind == EngineKind::PpOcr)
    throw std::runtime_error("No PP-OCR models in " + Listed(folders) +
                             "; run scripts/fetch-models with the folder, or start with --engine tesseract");
  return TesseractChoice(settings, "engine: tesseract (no PP-OCR models in " + Listed(folders) + ")");
}

void ShareEngineThreads(const EngineChoice& choice, unsigned cores) {
  SetBudgetCores(cores);
  if (choice.kind == EngineKind::PpOcr) UseBudgetLoops(cores);
}

std::unique_ptr<Engine> MakeEngine(const EngineChoice& choice) {
  switch (choice.kind) {
  case EngineKind::Tesseract: return std::make_unique<TesseractEngine>(choice.languages, choice.tessdata);
  case EngineKind::PpOcr: return std::make_unique<PpOcrEngine>(choice.models);
  case EngineKind::Auto: break;
  }
  throw std::runtime_error(std::string("The service cannot make the engine \"") + EngineName(choice.kind) +
                           "\"");
}

} // namespace ocrdesk
