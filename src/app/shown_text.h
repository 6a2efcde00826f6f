#pragma once

#include <QString>

#include <string_view>

namespace ocrdesk {

// How much of a reply Memo1 shows. A text box lays out every line it shows in full, and a line
// without blanks costs it time that grows with the square of its length (64000 characters: 0.6 s);
// every line costs it about 400 bytes. Within these bounds a reply shows in well under a second and
// a few MB, and a 4K screen of dense text (about 300 lines of 600 characters) shows whole.
struct ShownTextLimits {
  qsizetype maxLineBreaks = 20'000;
  // Longer lines go on over as many shown lines as they need.
  qsizetype maxLineLength = 2'000;
  // UTF-16 units in all, the line breaks included.
  qsizetype maxUnits = 1'000'000;
  // Bytes of the reply decoded at a time: what is decoded past the limits is at most this.
  qsizetype decodeStep = 1 << 16;
};

struct ShownText {
  QString text;       // what Memo1 shows, with the note first when there is one
  bool cut = false;   // the end of the reply is not shown
  bool split = false; // a line too long for one shown line goes on over several
};

// The reply's UTF-8 text as Memo1 shows it: each CR LF a line break, malformed bytes replaced as Qt
// replaces them. Within the limits that is all; otherwise a note on the first line says what was
// cut or split. Decodes no more of the reply than it shows, so its time and memory stay within the
// limits too, however long the reply.
ShownText TextToShow(std::string_view utf8, const ShownTextLimits& limits = {});

} // namespace ocrdesk
