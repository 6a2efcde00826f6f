#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace ocrdesk::test {

// What a message box showed when it was answered.
struct SeenMessage {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Answers the modal windows that a command opens, from a zero-time timer that runs
// inside their own loops: file dialogs get the queued actions in order (a dialog
// with no action left is cancelled), message boxes are recorded and closed with OK.
class ModalDriver : public QObject {
  Q_OBJECT
public:
  ModalDriver();
  ~ModalDriver() override;

  using DialogAction = std::function<void(QFileDialog&)>;
  void QueueDialog(DialogAction action) { dialogActions_.push_back(std::move(action)); }
  // Chooses the file by typing its name and pressing Open.
  void QueueChoice(const QString& fileName);
  void QueueCancel();

  const std::vector<SeenMessage>& Messages() const { return messages_; }
  int DialogsSeen() const { return dialogsSeen_; }
  void ClearMessages() { messages_.clear(); }

  // Runs the event loop until no event is waiting and no box is open.
  static void Settle();

private:
  void Poll();

  QTimer timer_;
  std::deque<DialogAction> dialogActions_;
  std::vector<SeenMessage> messages_;
  int dialogsSeen_ = 0;
};

} // namespace ocrdesk::test
