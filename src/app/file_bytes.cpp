/*
 * Reads a regular file into memory under a size cap, reporting each failure as an Error with the
 * file's name and the system's reason. The checks use the opened descriptor rather than the path,
 * so they apply to the very file that is then read.
 */
#include "file_bytes.h"

#include "common/error.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ocrdesk {

namespace {

[[noreturn]] void ThrowCannotOpen(const std::string& fileName, int errorNumber) {
  throw Error("Cannot open file \"" + fileName + "\". " + SystemErrorDescription(errorNumber));
}

} // namespace

std::string SystemErrorDescription(int errorNumber) {
  std::string text = std::strerror(errorNumber);
  // Strips any mix of trailing blanks, line ends and full stops; text made only of these becomes
  // empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& fileName) {
  // O_NONBLOCK: a FIFO named by the user must not hang the program at open.
  UniqueFd file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) ThrowCannotOpen(fileName, errno);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) ThrowCannotOpen(fileName, errno);
  if (S_ISDIR(status.st_mode)) ThrowCannotOpen(fileName, EISDIR);
  // Devices and pipes have no size and may never end.
  if (!S_ISREG(status.st_mode)) ThrowCannotOpen(fileName, ENODEV);
  // A file of exactly MaxPictureFileBytes is still accepted.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > MaxPictureFileBytes)
    ThrowCannotOpen(fileName, EFBIG);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer does not prove the end: after 100 of 100 bytes it grows to 65636, cap
    // permitting, and only a read returning 0 ends the loop.
    if (filled == bytes.size()) {
      // The file may have grown since fstat; look for more, within the cap.
      if (bytes.size() >= MaxPictureFileBytes) {
        // At the cap a single spare byte tells an exact fit from a file that is too long, without
        // enlarging the buffer.
        std::uint8_t probe;
        const ssize_t extra = ::read(file.Get(), &probe, 1);
        if (extra > 0) ThrowCannotOpen(fileName, EFBIG);
        if (extra < 0 && errno == EINTR) continue;
        if (extra < 0) ThrowCannotOpen(fileName, errno);
        break;
      }
      const std::size_t grown = std::min<std::uint64_t>(MaxPictureFileBytes, bytes.size() + 65536);
      bytes.resize(grown);
    }
    const ssize_t got = ::read(file.Get(), bytes.data() + filled, bytes.size() - filled);
    // An interrupted read delivered nothing, so filled still marks the right place to retry.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowCannotOpen(fileName, errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Drops the unused tail left by growth or by a file that shrank after fstat.
  bytes.resize(filled);
  return bytes;
}

} // namespace ocrdesk
