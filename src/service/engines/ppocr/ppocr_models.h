#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ocrdesk {

// A PP-OCR models folder as scripts/fetch-models writes it.
struct PpOcrModelFiles {
  std::filesystem::path detection;   // det.onnx
  std::filesystem::path recognition; // rec.onnx
  std::filesystem::path direction;   // cls.onnx
  std::filesystem::path dictionary;  // keys.txt
  std::filesystem::path manifest;    // MANIFEST: the sha256 of each of them
};
PpOcrModelFiles PpOcrModelFilesIn(const std::filesystem::path& folder);

// Whether the folder holds a manifest, which fetch-models writes last; the files' state is
// CheckPpOcrModels' to judge, so that a damaged folder is reported, not passed over.
bool HoldsPpOcrModels(const std::filesystem::path& folder);

// Throws std::runtime_error with a message naming the folder or the file when the folder is
// missing, a file is missing, or a file's contents do not match the manifest (damaged or
// replaced).
void CheckPpOcrModels(const std::filesystem::path& folder);

// "sha256-hex  name" lines (sha256sum's format) to name -> hex; throws std::runtime_error naming
// the first line that is not of that form.
std::map<std::string, std::string> ParseManifest(const std::string& text);

// Lower-case hex SHA-256 of a file's bytes; throws std::runtime_error when it cannot be read.
std::string FileSha256(const std::filesystem::path& file);

// The whole file; throws std::runtime_error naming it when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

} // namespace ocrdesk
