// The program's own start-up (the same steps as src/app/main.cpp), reporting
// the main window's first paint by writing one byte to the descriptor named by
// argv[1], then leaving.
#include "TfrmMain.h"
#include "application.h"
#include "first_paint_probe.h"

int main(int argc, char** argv) {
  ocrdesk::Application application(argc, argv);
  ocrdesk::TfrmMain window;
  ocrdesk::bench::ReportFirstPaint(window, argc, argv);
  window.show();
  return application.exec();
}
