#include "application.h"

#include "common/error.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

namespace ocrdesk {

namespace {

bool IsUtf8Continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

void ShowErrorBox(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, Application::Title(), QString::fromUtf8(WithFullStop(message)),
                  QMessageBox::Ok);
  // A message may quote a file name or a server's words; never read it as markup.
  box.setTextFormat(Qt::PlainText);
  // A message may carry a command for the user to run; it can be copied from the box.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setObjectName(QStringLiteral("StandardErrorMessage"));
  box.exec();
}

} // namespace

std::string WithFullStop(std::string_view message) {
  std::string result(message);
  if (message.empty()) return result;
  std::size_t start = message.size() - 1;
  while (start > 0 && IsUtf8Continuation(static_cast<unsigned char>(message[start])))
    --start;
  // std::char_traits<char> compares as unsigned char, so a multi-byte character is
  // greater than ".".
  if (message.substr(start) > std::string_view(".")) result += '.';
  return result;
}

void ShowStandardError(std::exception_ptr error) noexcept {
  if (!error) return;
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  if (QWidget* grabber = QWidget::keyboardGrabber()) grabber->releaseKeyboard();
  try {
    try {
      std::rethrow_exception(error);
    } catch (const SilentAbort&) {
    } catch (const std::exception& e) {
      ShowErrorBox(e.what());
    } catch (...) {
      ShowErrorBox("Unknown error");
    }
  } catch (...) {
    // The box itself failed (out of memory, say); nothing is left to tell the user with.
  }
}

void ShowStandardErrorLater(std::exception_ptr error) {
  QObject* context = QCoreApplication::instance();
  if (!context) return;
  QMetaObject::invokeMethod(
      context, [error] { ShowStandardError(error); }, Qt::QueuedConnection);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("ocrdesk"));
  setDesktopFileName(QStringLiteral("ocrdesk"));
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowStandardError(std::current_exception());
    return false;
  }
}

QString Application::Title() {
  return QString::fromUtf8(ApplicationTitle.data(), static_cast<qsizetype>(ApplicationTitle.size()));
}

} // namespace ocrdesk
