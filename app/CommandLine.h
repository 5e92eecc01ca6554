#pragma once

#include <QString>
#include <QStringList>

namespace app {

// What the command line asks for: `larkspin [--help] [--version] [--link] [--] [FILE...]`.
struct CommandLine {
  enum class Action { Run, ShowHelp, ShowVersion, UsageError };
  Action action = Action::Run;
  bool link = false;  // --link: join the Ableton Link session from the start
  QStringList files;  // in the order given: samples, and sets (ending in .larkspin)
  QString complaint;  // for UsageError: what was wrong
};

// Reads the arguments after the program's name. Options come before or between files; "--" ends
// them, so a file whose name begins with "-" can follow it. A lone "-" is a file name.
CommandLine ParseCommandLine(const QStringList& arguments);

// The text --help prints.
QString UsageText();
// The text --version prints.
QString VersionText();

// Exit statuses.
inline constexpr int ExitUsageError = 2;

}  // namespace app
