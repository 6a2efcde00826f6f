#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ocrdesk::test {

// Every byte of a file. Throws std::runtime_error naming the file when it cannot be read, so that a
// fixture gone missing fails its test instead of feeding it nothing.
std::string ReadFileBytes(const std::filesystem::path& file);

// The same bytes in the container a test compares them with.
template <class Bytes> Bytes ReadFileAs(const std::filesystem::path& file) {
  const std::string bytes = ReadFileBytes(file);
  return Bytes(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);

// A folder removed with everything in it when the test ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace ocrdesk::test
