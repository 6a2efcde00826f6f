/*
 * Builds the fixture the window tests share: a shown TfrmMain that sends to a local HTTPS server
 * with a fixed two-line reply, and the helpers that work out the text and request body to expect.
 */
#include "helpers/window_under_test.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace ocrdesk::test {

std::string TwoLineReply() {
  return R"({"log_id":1,"msg":"success","data":{"words_result_num":2,)"
         R"("words_result":[{"words":"第一行文字"},{"words":"second line"}]}})";
}

QString TwoLineText() {
  return QStringLiteral("第一行文字\nsecond line\n");
}

std::string ExpectedBody(const std::string& kind, const QByteArray& picture) {
  QByteArray encoded = picture.toBase64();
  // In a form body a bare + would be read as a space; the % signs put in match none of the later
  // replacements.
  encoded.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D");
  return "type=webimage&image=data%3Aimage%2F" + kind + "%3Bbase64%2C" + encoded.toStdString();
}

QByteArray FileBytes(const QString& fileName) {
  const std::string bytes = ReadFileBytes(QFile::encodeName(fileName).toStdString());
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString DataFile(const QString& name) {
  return QStringLiteral(OCRDESK_TEST_DATA "/app/") + name;
}

WindowUnderTest::WindowUnderTest() {
  server.SetReply(Reply::Text(200, TwoLineReply()));
  window = std::make_unique<TfrmMain>();
  RecognitionEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = server.Port();
  endpoint.options.caPem = pki.CaPem();
  window->SetRecognitionEndpoint(endpoint);
  window->show();
  if (!QTest::qWaitForWindowExposed(window.get())) ADD_FAILURE() << "the main window was never exposed";
  ModalDriver::Settle();
}

WindowUnderTest::~WindowUnderTest() {
  // The window goes first, while the driver and server still exist.
  window.reset();
}

void WindowUnderTest::OpenFile(const QString& fileName) {
  // Queued before the click, because the dialog opens during it.
  driver.QueueChoice(fileName);
  window->Button1->click();
  ModalDriver::Settle();
}

} // namespace ocrdesk::test
