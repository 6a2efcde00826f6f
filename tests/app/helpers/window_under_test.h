#pragma once

#include "TfrmMain.h"
#include "helpers/modal_driver.h"
#include "support/files.h"
#include "support/test_certificates.h"
#include "support/test_https_server.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

namespace ocrdesk::test {

// The reply of a service that recognised two lines, one of them Chinese.
std::string TwoLineReply();
// What Memo1 shows for TwoLineReply().
QString TwoLineText();

// The request body for these picture bytes, worked out with Qt's Base64 rather
// than the program's own, so that the two are checked against each other.
std::string ExpectedBody(const std::string& kind, const QByteArray& picture);

QByteArray FileBytes(const QString& fileName);
QString DataFile(const QString& name);

// The main window, shown, sending to a local HTTPS server that trusts a test
// authority; the modal driver answers its dialogs and boxes.
struct WindowUnderTest {
  WindowUnderTest();
  ~WindowUnderTest();

  // Clicks Button1 with the dialog answered by typing this name.
  void OpenFile(const QString& fileName);

  TestCertificates pki;
  TestHttpsServer server{pki.Server()};
  ModalDriver driver;
  std::unique_ptr<TfrmMain> window;
};

} // namespace ocrdesk::test
