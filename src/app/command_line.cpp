/*
 * Turns the arguments into a start mode, supplies the help and version texts, and sets off the
 * start-up screenshot. Parsing neither prints nor throws: a bad command line comes back as Invalid
 * with its problem text.
 */
#include "command_line.h"

#include "TfrmMain.h"

#include <QMetaObject>
#include <QPushButton>

namespace ocrdesk {

CommandLine ParseCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return {};
  // Tested before any option is recognised, so "--help --version" is Invalid too, and the message
  // quotes the second argument first.
  if (arguments.size() > 1)
    return {StartMode::Invalid, "too many arguments: \"" + std::string(arguments[1]) + "\" after \"" +
                                    std::string(arguments[0]) + "\""};
  const std::string_view argument = arguments[0];
  if (argument == "--screenshot") return {StartMode::Screenshot, {}};
  if (argument == "--help" || argument == "-h") return {StartMode::Help, {}};
  if (argument == "--version") return {StartMode::Version, {}};
  // Known options have already returned, so "-x" is reported here, while "a.png" or an empty
  // argument falls through to the last message.
  if (argument.starts_with('-')) return {StartMode::Invalid, "unknown option \"" + std::string(argument) + "\""};
  return {StartMode::Invalid, "unexpected argument \"" + std::string(argument) + "\" (ocrdesk opens no files "
                              "from its command line)"};
}

std::string UsageText() {
  return "Usage: ocrdesk [--screenshot | --help | --version]\n"
         "Recognise the text in a picture or in a region of the screen.\n"
         "\n"
         "  (no option)    open the main window\n"
         "  --screenshot   mark a region of the screen at once; the main window then shows\n"
         "                 the region and its text, and the text is also put on the clipboard\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the version and exit\n";
}

std::string VersionText() {
  // Adjacent literals are joined at compile time, so OCRDESK_VERSION must expand to a string
  // literal.
  return "ocrdesk " OCRDESK_VERSION "\n";
}

void StartCommand(TfrmMain& window, StartMode mode) {
  if (mode != StartMode::Screenshot) return;
  // Called before the click is queued, so the request is already made when the command runs.
  window.CopyNextScreenshotText();
  // Queued, so that the command's nested loops run inside the application's own loop.
  QMetaObject::invokeMethod(window.Button2, &QPushButton::click, Qt::QueuedConnection);
}

} // namespace ocrdesk
