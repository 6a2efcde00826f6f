#include "TfrmMain.h"
#include "application.h"
#include "command_line.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// The command line is read before the application object exists, so that --help and --version
// need no display and a mistyped option is reported without a window.
std::vector<std::string_view> Arguments(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return arguments;
}

} // namespace

int main(int argc, char** argv) {
  const ocrdesk::CommandLine command = ocrdesk::ParseCommandLine(Arguments(argc, argv));
  switch (command.mode) {
  case ocrdesk::StartMode::Help:
    std::fputs(ocrdesk::UsageText().c_str(), stdout);
    return 0;
  case ocrdesk::StartMode::Version:
    std::fputs(ocrdesk::VersionText().c_str(), stdout);
    return 0;
  case ocrdesk::StartMode::Invalid:
    std::fprintf(stderr, "ocrdesk: %s\nTry \"ocrdesk --help\" for the options.\n", command.problem.c_str());
    return 2;
  case ocrdesk::StartMode::Window:
  case ocrdesk::StartMode::Screenshot:
    break;
  }
  ocrdesk::Application application(argc, argv);
  ocrdesk::TfrmMain window;
  window.show();
  ocrdesk::StartCommand(window, command.mode);
  return application.exec();
}
