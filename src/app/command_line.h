#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ocrdesk {

class TfrmMain;

// What the program does when it starts, chosen by its command line.
enum class StartMode {
  Window,     // no arguments: the main window, waiting for a command
  Screenshot, // the main window's screenshot command at once
  Help,
  Version,
  Invalid,
};

struct CommandLine {
  StartMode mode = StartMode::Window;
  // For Invalid: what is wrong, to be printed before the pointer to --help.
  std::string problem;
};

// Reads the arguments that follow the program's name. The program takes at most one option.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

std::string UsageText();
std::string VersionText();

// Queues the start-up command so that it runs once the event loop does, exactly as a click on
// the button that offers it would; a screenshot started so also puts its recognised text on the
// clipboard.
void StartCommand(TfrmMain& window, StartMode mode);

} // namespace ocrdesk
