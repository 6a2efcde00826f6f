// Feeds arbitrary reply bodies through the path a reply takes: the UTF-8
// rules, the narrow text, the success test and the JSON lines. Beyond
// crashes it traps when the texts break the promises the callers rely on.
#include "recognition/recognition.h"
#include "recognition/text_codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool EndsWithLineBreak(const std::string& s) {
  return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ocrdesk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::u16string units = DecodeUtf8Units(bytes);
  Check(units.size() <= bytes.size());
  const std::string text = ResponseBytesToText(bytes);
  Check(units.empty() ? text == bytes : text == NarrowWideText(units));

  // Widening never fails and narrowing what it gave returns to the same units.
  const std::u16string wide = WidenNarrowText(text);
  Check(WidenNarrowText(NarrowWideText(wide)) == wide);

  for (const std::string_view reply : {std::string_view(text), bytes}) {
    const std::string shown = RecognizedText(reply);
    Check(shown == reply || shown.empty() || EndsWithLineBreak(shown));
  }
  return 0;
}
