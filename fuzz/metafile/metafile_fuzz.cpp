// The header check and the libraries' conversion in this process, without the helper around it, so
// that a crash or hang inside libwmf or libemf2svg shows up here rather than as "not valid".
#include "common/error.h"
#include "metafile/metafile.h"
#include "metafile/metafile_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto header = ocrdesk::ReadMetafileHeader(file);
  if (!header) return 0;
  try {
    ocrdesk::ConvertMetafileInProcess(*header, file);
  } catch (const ocrdesk::Error&) {
  }
  return 0;
}
