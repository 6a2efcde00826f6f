/*
 * Normalises recognised text and delays a copy until the window may set the clipboard. Copy stores
 * the text and tries at once. If that must wait, the window's activation event tries again.
 */
#include "text_clipboard.h"

#include "capture_source.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace ocrdesk {

QString ClipboardText(std::string_view lines) {
  QString text = QString::fromUtf8(lines.data(), static_cast<qsizetype>(lines.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  while (text.endsWith(u'\n'))
    text.chop(1);
  return text;
}

TextClipboard::TextClipboard(QWidget& window) : QObject(&window), window_(window) {
  window_.installEventFilter(this);
}

void TextClipboard::Copy(const QString& text) {
  if (text.isEmpty()) return;
  // Replaces a text still waiting, so only the newest is set.
  pending_ = text;
  CopyWhenTheWindowMay();
}

void TextClipboard::CopyWhenTheWindowMay() {
  if (pending_.isEmpty()) return;
  if (InWaylandSession() && !window_.isActiveWindow()) return;
  QGuiApplication::clipboard()->setText(pending_, QClipboard::Clipboard);
  // Without this, each later activation would overwrite whatever the user had copied since.
  pending_.clear();
}

bool TextClipboard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_ && event->type() == QEvent::WindowActivate) CopyWhenTheWindowMay();
  return QObject::eventFilter(watched, event);
}

} // namespace ocrdesk
