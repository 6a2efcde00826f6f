/*
 * Supplies the windows' font and centres a window on the primary screen.
 */
#include "window_style.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace ocrdesk {

QFont WindowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("新宋体"), QStringLiteral("NSimSun"), QStringLiteral("Noto Serif CJK SC"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  return font;
}

void CentreOnPrimaryScreen(QWidget& window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  const QSize outer = window.frameGeometry().size();
  // Integer division truncates toward zero, as the placement rule wants.
  const int left = std::max(0, (area.width() - outer.width()) / 2);
  // A frame taller than the screen would get a negative offset: (1080 - 1200) / 2 = -60 becomes 0.
  const int top = std::max(0, (area.height() - outer.height()) / 2);
  // The primary screen need not start at (0, 0), so its origin is added after the clamping.
  window.move(area.x() + left, area.y() + top);
}

} // namespace ocrdesk
