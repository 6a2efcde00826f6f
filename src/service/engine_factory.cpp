// The one place that names the concrete engines: adding or swapping an engine means its own files
// and this one.
#include <system_error>

#include "service/engine.h"
#include "service/tesseract_engine.h"

namespace ocrdesk {

namespace {

// Not yet part of this build; auto then always takes Tesseract.
constexpr bool kPpOcrBuilt = false;

// What a complete models folder holds (scripts/fetch-models makes one).
constexpr const char* kPpOcrFiles[] = {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                                       "ch_ppocr_mobile_v2.0_cls_infer.onnx", "ppocr_keys_v1.txt"};

// Only presence is tested, not content: each name in kPpOcrFiles must be a regular file, so one
// missing model makes the whole folder count as absent. The error-code overload turns an
// unreadable folder into false instead of an exception, which lets ChooseEngine go on to the next
// one.
bool HoldsPpOcrModels(const std::filesystem::path& folder) {
  std::error_code error;
  for (const char* name : kPpOcrFiles)
    if (!std::filesystem::is_regular_file(folder / name, error)) return false;
  return true;
}

// Joins the folders for a message: /a and /b give "/a, /b", since the separator is put in only
// once text holds something.
std::string Listed(const std::vector<std::filesystem::path>& folders) {
  std::string text;
  for (const auto& folder : folders)
    text += (text.empty() ? "" : ", ") + folder.string();
  return text;
}

// The models path stays empty, as only a PP-OCR choice fills it.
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
  // A request that names ppocr fails here instead of quietly getting another engine; only auto may
  // fall back to Tesseract.
  if (!kPpOcrBuilt) {
    if (settings.kind == EngineKind::PpOcr)
      throw std::runtime_error("This build of the service has no PP-OCR engine; start it with --engine "
                               "tesseract or --engine auto");
    return TesseractChoice(settings, "engine: tesseract (this build has no PP-OCR engine)");
  }
  for (const auto& folder : folders) {
    if (!HoldsPpOcrModels(folder)) continue;
    EngineChoice choice;
    choice.kind = EngineKind::PpOcr;
    choice.models = folder;
    choice.why = "engine: ppocr (models from " + folder.string() + ")";
    return choice;
  }
  if (settings.kind == EngineKind::PpOcr)
    throw std::runtime_error("No PP-OCR models in " + Listed(folders) +
                             "; run scripts/fetch-models with the folder, or start with --engine tesseract");
  return TesseractChoice(settings, "engine: tesseract (no PP-OCR models in " + Listed(folders) + ")");
}

// ChooseEngine has settled Auto by the time it returns, so Auto here means a choice that did not
// come from it. PpOcr and Auto both leave the switch and end in the exception.
std::unique_ptr<Engine> MakeEngine(const EngineChoice& choice) {
  switch (choice.kind) {
  case EngineKind::Tesseract: return std::make_unique<TesseractEngine>(choice.languages, choice.tessdata);
  case EngineKind::PpOcr:
  case EngineKind::Auto: break;
  }
  throw std::runtime_error(std::string("The service cannot make the engine \"") + EngineName(choice.kind) +
                           "\"");
}

} // namespace ocrdesk
