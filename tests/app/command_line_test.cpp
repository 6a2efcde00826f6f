// The program's command line: the parser on a table of arguments, then the built program itself
// for the options that end before any window is made.

#include "command_line.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ocrdesk {
namespace {

struct ParseCase {
  std::vector<std::string_view> arguments;
  StartMode mode;
  std::string_view problemNames; // part of the problem's text, for Invalid
};

// Test names show the arguments rather than the case's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
  for (std::string_view argument : c.arguments)
    *out << '[' << argument << ']';
}

class ParseCommandLineTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTable, ChoosesTheMode) {
  const ParseCase& c = GetParam();
  const CommandLine result = ParseCommandLine(c.arguments);
  EXPECT_EQ(result.mode, c.mode);
  if (c.mode == StartMode::Invalid)
    EXPECT_NE(result.problem.find(c.problemNames), std::string::npos) << result.problem;
  else
    EXPECT_TRUE(result.problem.empty()) << result.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLineTable,
    ::testing::Values(ParseCase{{}, StartMode::Window, ""}, ParseCase{{"--screenshot"}, StartMode::Screenshot, ""},
                      ParseCase{{"--help"}, StartMode::Help, ""}, ParseCase{{"-h"}, StartMode::Help, ""},
                      ParseCase{{"--version"}, StartMode::Version, ""},
                      ParseCase{{"--screenshot", "--screenshot"}, StartMode::Invalid, "too many"},
                      ParseCase{{"--help", "--version"}, StartMode::Invalid, "\"--version\""},
                      ParseCase{{"--screenshots"}, StartMode::Invalid, "unknown option \"--screenshots\""},
                      ParseCase{{"--Screenshot"}, StartMode::Invalid, "unknown option"},
                      ParseCase{{"-screenshot"}, StartMode::Invalid, "unknown option"},
                      ParseCase{{"--version=1"}, StartMode::Invalid, "unknown option"},
                      ParseCase{{"-"}, StartMode::Invalid, "unknown option \"-\""},
                      ParseCase{{""}, StartMode::Invalid, "unexpected argument \"\""},
                      ParseCase{{"picture.png"}, StartMode::Invalid, "unexpected argument \"picture.png\""},
                      // Qt's own options are not taken either: a launcher line with one is a mistake.
                      ParseCase{{"-platform"}, StartMode::Invalid, "unknown option \"-platform\""}));

struct ProgramCase {
  QStringList arguments;
  int exitCode;
  bool onStdout; // else the text goes to stderr and stdout stays empty
  std::string_view starts;
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
  *out << c.arguments.join(QLatin1Char(' ')).toStdString();
}

class ProgramCommandLineTable : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramCommandLineTable, ExitsWithTheStatusAndText) {
  const ProgramCase& c = GetParam();
  QProcess program;
  // No display at all: these options must finish before the program looks for one.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QStringLiteral("DISPLAY"));
  environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
  environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(OCRDESK_PROGRAM), c.arguments);
  ASSERT_TRUE(program.waitForFinished(10000));
  ASSERT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), c.exitCode);
  const std::string out = program.readAllStandardOutput().toStdString();
  const std::string err = program.readAllStandardError().toStdString();
  const std::string& text = c.onStdout ? out : err;
  EXPECT_EQ(text.rfind(c.starts, 0), 0u) << "stdout: " << out << "\nstderr: " << err;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(c.onStdout ? err.empty() : out.empty()) << "stdout: " << out << "\nstderr: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ProgramCommandLineTable,
    ::testing::Values(ProgramCase{{"--help"}, 0, true, "Usage: ocrdesk [--screenshot | --help | --version]\n"},
                      ProgramCase{{"-h"}, 0, true, "Usage: ocrdesk"},
                      ProgramCase{{"--version"}, 0, true, "ocrdesk " OCRDESK_VERSION "\n"},
                      ProgramCase{{"--bogus"}, 2, false, "ocrdesk: unknown option \"--bogus\"\nTry \"ocrdesk --help\""},
                      ProgramCase{{"--version", "--help"}, 2, false, "ocrdesk: too many arguments"},
                      ProgramCase{{"notes.png"}, 2, false, "ocrdesk: unexpected argument \"notes.png\""}));

} // namespace
} // namespace ocrdesk
