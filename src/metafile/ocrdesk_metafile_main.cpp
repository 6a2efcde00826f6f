// ocrdesk-metafile: converts one metafile, read from standard input, into SVG on standard output.
// Exit status 0 with the SVG, 1 for a file that is not a valid metafile, 2 when the output could not
// be written. The program runs it as a throw-away process so that the conversion libraries can
// crash, hang or exhaust memory on a hostile file without harming it.
#include "common/error.h"
#include "common/unique_fd.h"
#include "metafile/metafile.h"
#include "metafile/metafile_convert.h"
#include "metafile/metafile_process.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

bool ReadInput(std::vector<std::uint8_t>& bytes) {
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes.size() + static_cast<std::size_t>(n) > ocrdesk::kMaxMetafileBytes) return false;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

int Convert() {
  std::vector<std::uint8_t> file;
  if (!ReadInput(file)) return 1;
  const auto header = ocrdesk::ReadMetafileHeader(file);
  if (!header) return 1;
  std::string svg;
  try {
    svg = ocrdesk::ConvertMetafileInProcess(*header, file);
  } catch (const ocrdesk::Error&) {
    return 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return ocrdesk::WriteAll(STDOUT_FILENO, svg.data(), svg.size()) ? 0 : 2;
}

} // namespace

// Under AddressSanitizer a runaway allocation fails like any other instead of ending the process
// with a report nobody reads.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

// _exit: the libraries leave their memory to the end of the process, and nothing registered with
// atexit (the leak checker of a sanitizer build among them) has anything to do here.
int main() {
  ocrdesk::ApplyHelperLimits();
  _exit(Convert());
}
