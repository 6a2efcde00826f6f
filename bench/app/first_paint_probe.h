#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <unistd.h>

namespace ocrdesk::bench {

// After the window's first paint event (its children paint in the same pass),
// writes one byte to the descriptor argv[1] and quits.
class FirstPaintProbe : public QObject {
public:
  FirstPaintProbe(QObject* parent, int fd) : QObject(parent), fd_(fd) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !done_) {
      done_ = true;
      // Once this paint, the children's and the flush to the screen are done.
      QTimer::singleShot(0, this, [this] {
        const char byte = 1;
        if (::write(fd_, &byte, 1) != 1) std::_Exit(3);
        QCoreApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

private:
  int fd_;
  bool done_ = false;
};

inline void ReportFirstPaint(QWidget& window, int argc, char** argv) {
  if (argc < 2) return;
  window.installEventFilter(new FirstPaintProbe(&window, std::atoi(argv[1])));
}

} // namespace ocrdesk::bench
