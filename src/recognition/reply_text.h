#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// The text shown for a reply: its recognised lines, each ended by CR LF, when
// it holds the success marker and parses as JSON; otherwise the reply as it
// came.
std::string RecognizedText(std::string_view responseText);

// The text shown for a reply, and whether it is the recognised lines (false
// when it is the reply as it came, or the empty text of a failed exchange):
// only recognised lines are worth putting where the user pastes from.
struct ShownReply {
  std::string text;
  bool recognized = false;
};
ShownReply ShowReply(std::string_view responseText);

} // namespace ocrdesk
