#include "shown_text.h"

#include <algorithm>

namespace ocrdesk {

namespace {

// Bytes of the sequence that `byte` starts for Qt's decoder: 1 for the bytes it refuses at once
// (C0, C1, F5 to FF) and those that start nothing.
qsizetype SequenceBytes(unsigned char byte) {
  if (byte < 0xC2 || byte > 0xF4) return 1;
  return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Whether decoding the bytes before `at` alone gives what decoding the whole text gives for them.
// Qt's decoder, meeting the end of its input inside a sequence, replaces the sequence's first byte
// and every byte after it, even ones it would otherwise keep: so no sequence begun in the last
// three bytes may run on past `at`, unless the whole text breaks it off there too (the bytes after
// its start are all continuation bytes and the next one is not).
bool DecodesAloneUpTo(std::string_view utf8, qsizetype at) {
  const auto byteAt = [&](qsizetype i) { return static_cast<unsigned char>(utf8[static_cast<std::size_t>(i)]); };
  for (qsizetype q = at - 1; q >= std::max<qsizetype>(0, at - 3); --q) {
    if (IsContinuation(byteAt(q))) continue;
    if (q + SequenceBytes(byteAt(q)) <= at) return true;
    for (qsizetype i = q + 1; i < at; ++i)
      if (!IsContinuation(byteAt(i))) return false;
    return at == static_cast<qsizetype>(utf8.size()) || !IsContinuation(byteAt(at));
  }
  return true;
}

// Where the next piece to decode ends: about `step` bytes on, moved forward to a point that decodes
// alone, which is at most a few bytes on for any text. The bound on the search is a guard only.
qsizetype PieceEnd(std::string_view utf8, qsizetype from, qsizetype step) {
  const auto size = static_cast<qsizetype>(utf8.size());
  qsizetype at = std::min(size, from + std::max<qsizetype>(step, 1));
  for (const qsizetype giveUp = std::min(size, at + 64); at < giveUp && !DecodesAloneUpTo(utf8, at); ++at) {
  }
  return at;
}

// Qt drops a byte-order mark that starts what it decodes; only the reply's own first one may go.
QString DecodedPiece(std::string_view utf8, qsizetype from, qsizetype to) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  constexpr auto kMarkBytes = static_cast<qsizetype>(kMark.size());
  const auto startsWithMark = [&] {
    return to - from >= kMarkBytes && utf8.substr(static_cast<std::size_t>(from), kMark.size()) == kMark;
  };
  QString piece;
  if (from > 0) {
    for (; startsWithMark(); from += kMarkBytes) piece.append(QChar(0xFEFF));
  }
  piece.append(QString::fromUtf8(utf8.data() + from, to - from));
  return piece;
}

// Puts decoded text into shown lines within the limits; each CR LF becomes one line break, as the
// text box shows it.
class LineShaper {
public:
  explicit LineShaper(const ShownTextLimits& limits) : limits_(limits) {}

  // false once the limits leave no room for the next unit: the rest is not shown.
  bool Take(QStringView units) {
    for (const QChar c : units) {
      if (heldCr_) {
        heldCr_ = false;
        if (c == u'\n') {
          if (!BreakLine(false)) return false;
          continue;
        }
        if (!Put(u'\r')) return false;
      }
      if (c == u'\r') {
        heldCr_ = true;
      } else if (!Put(c)) {
        return false;
      }
    }
    return true;
  }

  bool Finish() { return !heldCr_ || (heldCr_ = false, Put(u'\r')); }

  QString& Text() { return text_; }
  bool Split() const { return split_; }

private:
  bool Put(QChar c) {
    if (c == u'\n') return BreakLine(false);
    // A pair of surrogates is one character: the line may run one unit over rather than part it.
    const bool pairsWithLast = c.isLowSurrogate() && !text_.isEmpty() && text_.back().isHighSurrogate();
    if (lineLength_ >= limits_.maxLineLength && !pairsWithLast && !BreakLine(true)) return false;
    if (text_.size() >= limits_.maxUnits) return false;
    text_.append(c);
    ++lineLength_;
    return true;
  }

  bool BreakLine(bool split) {
    if (breaks_ >= limits_.maxLineBreaks || text_.size() >= limits_.maxUnits) return false;
    text_.append(u'\n');
    ++breaks_;
    lineLength_ = 0;
    split_ = split_ || split;
    return true;
  }

  const ShownTextLimits& limits_;
  QString text_;
  qsizetype lineLength_ = 0;
  qsizetype breaks_ = 0;
  bool heldCr_ = false;
  bool split_ = false;
};

QString NoteFor(const ShownText& shown, const ShownTextLimits& limits) {
  QString note;
  if (shown.cut)
    note += QStringLiteral("【回复太长，只显示了开头：至多 %1 行、%2 个字】").arg(limits.maxLineBreaks).arg(limits.maxUnits);
  if (shown.split)
    note += QStringLiteral("【超过 %1 个字的行分成了几行显示】").arg(limits.maxLineLength);
  return note;
}

} // namespace

ShownText TextToShow(std::string_view utf8, const ShownTextLimits& limits) {
  LineShaper shaper(limits);
  const auto size = static_cast<qsizetype>(utf8.size());
  ShownText shown;
  for (qsizetype from = 0; from < size && !shown.cut;) {
    const qsizetype to = PieceEnd(utf8, from, limits.decodeStep);
    shown.cut = !shaper.Take(DecodedPiece(utf8, from, to));
    from = to;
  }
  shown.cut = shown.cut || !shaper.Finish();
  shown.split = shaper.Split();
  shown.text = std::move(shaper.Text());
  if (shown.cut || shown.split) shown.text.prepend(NoteFor(shown, limits) + u'\n');
  return shown;
}

} // namespace ocrdesk
