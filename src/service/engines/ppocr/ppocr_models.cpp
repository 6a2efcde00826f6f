/*
 * Finds the parts of a model folder by fixed names and checks their bytes against the checksums
 * the folder's manifest lists. The check runs from cheap to dear: folder, manifest, then for each
 * model file its entry, its presence and its hash, and the first failure is thrown. The manifest's
 * own bytes are parsed but not checked against any sum.
 */
#include "service/engines/ppocr/ppocr_models.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace ocrdesk {

namespace {

constexpr const char* kFetchHint = "; run scripts/fetch-models with this folder to make it again";

// True for an empty string too, so the caller has to check the length. Capitals are refused
// because the sums are later compared as text with FileSha256's lower-case output.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

PpOcrModelFiles PpOcrModelFilesIn(const std::filesystem::path& folder) {
  return {folder / "det.onnx", folder / "rec.onnx", folder / "cls.onnx", folder / "keys.txt",
          folder / "MANIFEST"};
}

bool HoldsPpOcrModels(const std::filesystem::path& folder) {
  // With an error code the query doesn't throw: a folder that can't be looked into counts as
  // holding no models.
  std::error_code error;
  return std::filesystem::is_regular_file(PpOcrModelFilesIn(folder).manifest, error);
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  return bytes;
}

std::map<std::string, std::string> ParseManifest(const std::string& text) {
  std::map<std::string, std::string> sums;
  std::size_t start = 0;
  int number = 0;
  // A final newline leaves start at the text's size and adds no line, but a blank line in between
  // is refused. Empty text gives an empty map.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string hex = line.substr(0, 64);
    // 64 digits and two spaces make 66 characters, so a name needs at least a 67th. A slash is
    // refused because names are looked up as bare file names.
    const bool wellFormed = line.size() > 66 && line.compare(64, 2, "  ") == 0 && IsLowerHex(hex) &&
                            line.find('/', 66) == std::string::npos;
    if (!wellFormed) throw std::runtime_error("line " + std::to_string(number) + " is not \"sha256  name\"");
    // When a name is listed twice, the later sum replaces the earlier one.
    sums[line.substr(66)] = hex;
  }
  return sums;
}

std::string FileSha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Cannot compute a checksum");
  std::array<char, 1 << 16> buffer;
  // The last, short read fails yet still delivers bytes, so gcount decides whether there is
  // something to hash. With 65,536-byte reads, a file of 70,000 bytes takes two rounds, the second
  // hashing 4,464.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0x3f becomes "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

void CheckPpOcrModels(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw std::runtime_error("The PP-OCR models folder " + folder.string() + " does not exist" + kFetchHint);
  const PpOcrModelFiles files = PpOcrModelFilesIn(folder);
  if (!std::filesystem::is_regular_file(files.manifest, error))
    throw std::runtime_error("The PP-OCR models folder " + folder.string() + " has no MANIFEST" + kFetchHint);
  std::map<std::string, std::string> sums;
  // Both a read failure and a malformed line are rethrown with the manifest's path and the hint
  // around the inner message.
  try {
    sums = ParseManifest(ReadWholeFile(files.manifest));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("The model manifest " + files.manifest.string() + " is damaged (" + e.what() + ")" +
                             kFetchHint);
  }
  // Extra manifest entries are ignored; only these four must be listed.
  for (const auto& file : {files.detection, files.recognition, files.direction, files.dictionary}) {
    const auto sum = sums.find(file.filename().string());
    if (sum == sums.end())
      throw std::runtime_error("The model manifest " + files.manifest.string() + " does not list " +
                               file.filename().string() + kFetchHint);
    if (!std::filesystem::is_regular_file(file, error))
      throw std::runtime_error("The model file " + file.string() + " is missing" + kFetchHint);
    // A read error inside FileSha256 passes through as it is, without the hint.
    if (FileSha256(file) != sum->second)
      throw std::runtime_error("The model file " + file.string() +
                               " is damaged (its checksum differs from the manifest's)" + kFetchHint);
  }
}

} // namespace ocrdesk
