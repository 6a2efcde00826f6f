#pragma once

#include <QFont>

class QWidget;

namespace ocrdesk {

// The font of both windows: the design's "新宋体" at 12 pixels where it is installed (under either
// of its names), otherwise a CJK Song (serif) face, then a sans one, so that the Chinese captions
// render. Set in code because a form file can give a font only in points.
QFont WindowFont();

// Places the window so that its outer frame sits at the centre of the primary screen, never left of
// or above the screen's corner. The frame is known only once the platform window exists; before that
// the client size stands in for it.
void CentreOnPrimaryScreen(QWidget& window);

} // namespace ocrdesk
