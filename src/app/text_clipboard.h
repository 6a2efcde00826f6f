#pragma once

#include <QObject>
#include <QString>

#include <string_view>

class QWidget;

namespace ocrdesk {

// Recognised lines as they go to the clipboard: LF line ends, as the desktop's programs expect, and no
// line break after the last line, so that one pasted line does not end in a new line.
QString ClipboardText(std::string_view lines);

// Puts text on the desktop's clipboard for a window of the program. Wayland compositors honour a
// clipboard request only from the client that has the keyboard focus, and Sway, for one, passes an
// X11 program's clipboard on to Wayland programs only while an X11 window has the focus, so in a
// Wayland session (on either Qt platform) the text waits until the window is active. The clipboard then lasts as
// long as the program runs (or a clipboard manager keeps it).
class TextClipboard : public QObject {
public:
  explicit TextClipboard(QWidget& window);

  // Empty text changes nothing: the clipboard keeps what the user had.
  void Copy(const QString& text);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void CopyWhenTheWindowMay();

  QWidget& window_;
  QString pending_;
};

} // namespace ocrdesk
