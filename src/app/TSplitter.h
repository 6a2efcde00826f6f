#pragma once

#include <QSplitter>
#include <QSplitterHandle>

namespace ocrdesk {

// A splitter between a pane that takes up the rest (the first) and a pane that a
// drag sizes (the second). While the button is held a 3-pixel checkered line
// marks the new boundary; on release the second pane takes the new width. A drag
// gives it between MinSize and the width that leaves MinSize to the first pane,
// and it collapses to 0 when the drag reaches MinSize or less.
class TSplitter : public QSplitter {
  Q_OBJECT
public:
  static constexpr int MinSize = 30;

  explicit TSplitter(QWidget* parent = nullptr);

  // The width that a drag of the boundary to `boundaryX` (in the splitter's
  // coordinates) gives the second pane.
  int DraggedWidth(int startWidth, int startX, int boundaryX) const;
  // Gives the second pane this width and the first pane the rest.
  void SetSizedPaneWidth(int width);
  int SizedPaneWidth() const;

protected:
  QSplitterHandle* createHandle() override;
};

class TSplitterHandle : public QSplitterHandle {
  Q_OBJECT
public:
  TSplitterHandle(Qt::Orientation orientation, TSplitter* parent);

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  int BoundaryFor(int width) const;
  void ShowMarker(int boundaryX);
  void HideMarker();

  TSplitter* splitter_;
  QWidget* marker_ = nullptr;
  bool dragging_ = false;
  int startX_ = 0;
  int startWidth_ = 0;
  int newWidth_ = 0;
};

} // namespace ocrdesk
