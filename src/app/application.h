#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <string>
#include <string_view>

namespace ocrdesk {

// The caption of the standard error message and the name of the program's task.
inline constexpr std::string_view ApplicationTitle = "OCR识别";

// The message as the standard error box shows it: a "." is appended when the
// message is not empty and its last character, taken whole, compares greater than
// "." byte by byte; so ")", a quote or a blank at the end get none.
std::string WithFullStop(std::string_view message);

// The standard error message for an error that left a handler: the mouse capture
// is cancelled, the silent-abort kind is dropped, any other error is shown in a
// modal box (caption ApplicationTitle, OK alone, error icon). Returns when the
// box is closed; the caller goes on with its event loop.
void ShowStandardError(std::exception_ptr error) noexcept;

// Like ShowStandardError, but from the event loop once the current event is done:
// for errors met while painting, where a nested loop must not run.
void ShowStandardErrorLater(std::exception_ptr error);

// Runs one handler; whatever it throws is shown by the standard error message and
// goes no further, so Qt never sees an exception.
template <class Handler> void RunHandler(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    ShowStandardError(std::current_exception());
  }
}

// The application object. An event handler that throws ends there: notify()
// catches every exception, hands it to the standard error message, and the loop
// goes on. It is the last net only: Qt's widget code between a handler and
// notify() is built without unwinding cleanup, so our windows run their handlers
// through RunHandler and no exception crosses Qt's frames.
class Application : public QApplication {
  Q_OBJECT
public:
  Application(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // The application title; deliberately not Qt's applicationDisplayName, which the
  // window system layer would append to every window title.
  static QString Title();
};

} // namespace ocrdesk
