/*
 * Closes modal windows from inside their own event loops, so that a test can call a command that
 * blocks on a dialog. Actions are queued before the command runs; the timer's Poll then finds the
 * active modal window and handles it.
 */
#include "modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

namespace ocrdesk::test {

ModalDriver::ModalDriver() {
  timer_.setInterval(0);
  connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
  timer_.start();
}

ModalDriver::~ModalDriver() {
  timer_.stop();
}

void ModalDriver::QueueChoice(const QString& fileName) {
  QueueDialog([fileName](QFileDialog& dialog) {
    dialog.selectFile(fileName);
    // accept is a protected slot of QFileDialog, so it is called by name; the direct connection
    // runs it before this returns.
    QMetaObject::invokeMethod(&dialog, "accept", Qt::DirectConnection);
  });
}

void ModalDriver::QueueCancel() {
  QueueDialog([](QFileDialog& dialog) { dialog.reject(); });
}

void ModalDriver::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || !modal->isVisible()) return;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    messages_.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
      ok->click();
    else
      box->reject();
    return;
  }
  if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
    ++dialogsSeen_;
    if (dialogActions_.empty()) {
      dialog->reject();
      return;
    }
    DialogAction action = std::move(dialogActions_.front());
    // Removed before it runs, so each queued action is used once.
    dialogActions_.pop_front();
    action(*dialog);
    // An action that leaves the dialog open is run again at the next poll no more.
    if (dialog->isVisible() && dialogActions_.empty()) dialog->reject();
  }
}

void ModalDriver::Settle() {
  // A fixed number of rounds, since the zero-time timer of a live driver is always due again. Each
  // round is limited to about 10 ms.
  for (int round = 0; round < 20; ++round) {
    QApplication::sendPostedEvents();
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

} // namespace ocrdesk::test
