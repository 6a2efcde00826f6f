// A reply's bytes as Memo1 shows them. The first four bytes pick small limits and the size of the
// pieces decoded at a time; the rest is the reply. Within roomy limits the text must be the whole
// reply as Qt decodes it in one go; within the small ones it must keep to them.
#include "shown_text.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

QString Whole(std::string_view reply) {
  return QString::fromUtf8(reply.data(), static_cast<qsizetype>(reply.size()))
      .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

void CheckWithinTheLimits(std::string_view reply, const ocrdesk::ShownTextLimits& limits) {
  const ocrdesk::ShownText shown = ocrdesk::TextToShow(reply, limits);
  if ((shown.cut || shown.split) == false) {
    if (shown.text != Whole(reply)) __builtin_trap();
    return;
  }
  // The note's line, then the shown lines.
  const qsizetype noteEnd = shown.text.indexOf(u'\n');
  if (noteEnd < 0) __builtin_trap();
  const QStringView body = QStringView(shown.text).mid(noteEnd + 1);
  if (body.size() > limits.maxUnits || body.count(u'\n') > limits.maxLineBreaks) __builtin_trap();
  qsizetype line = 0;
  for (const QChar c : body) {
    line = c == u'\n' ? 0 : line + 1;
    if (line > limits.maxLineLength + 1) __builtin_trap();
  }
  if (!shown.split && !Whole(reply).startsWith(body)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 4, size - 4);
  ocrdesk::ShownTextLimits small;
  small.maxLineBreaks = 1 + data[0] % 16;
  small.maxLineLength = 1 + data[1] % 16;
  small.maxUnits = 1 + data[2] * 4;
  small.decodeStep = 1 + data[3] % 8;
  CheckWithinTheLimits(reply, small);

  ocrdesk::ShownTextLimits roomy = small;
  roomy.maxLineBreaks = roomy.maxLineLength = roomy.maxUnits = static_cast<qsizetype>(size) + 1;
  const ocrdesk::ShownText shown = ocrdesk::TextToShow(reply, roomy);
  if (shown.cut || shown.split || shown.text != Whole(reply)) __builtin_trap();
  return 0;
}
