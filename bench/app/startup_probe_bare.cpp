// The peer: a bare Qt window of the main window's size, built like the program,
// reporting its first paint the same way.
#include "first_paint_probe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.resize(832, 486);
  window.setWindowTitle(QStringLiteral("bare"));
  ocrdesk::bench::ReportFirstPaint(window, argc, argv);
  window.show();
  return application.exec();
}
