#include "TfrmMain.h"
#include "application.h"

int main(int argc, char** argv) {
  ocrdesk::Application application(argc, argv);
  ocrdesk::TfrmMain window;
  ocrdesk::frmMain = &window;
  window.show();
  return application.exec();
}
