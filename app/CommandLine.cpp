/*
 * Sorts the program's arguments into a CommandLine in a single pass and supplies the help and
 * version texts. Nothing is opened or printed here; acting on the result is left to the caller.
 */
#include "app/CommandLine.h"

namespace app {

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine line;
  bool optionsEnded = false;
  for (const QString& argument : arguments) {
    // Tested first, so after "--" even "--help" or a second "--" counts as a file: "-- -a.wav
    // --help" gives two files and leaves the action at Run.
    if (optionsEnded || argument == QStringLiteral("-") || !argument.startsWith(QLatin1Char('-'))) {
      line.files << argument;
    } else if (argument == QStringLiteral("--")) {
      optionsEnded = true;
    } else if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
      // The first of --help and --version decides; an unknown option anywhere is a fault.
      if (line.action == CommandLine::Action::Run) line.action = CommandLine::Action::ShowHelp;
    } else if (argument == QStringLiteral("--version")) {
      if (line.action == CommandLine::Action::Run) line.action = CommandLine::Action::ShowVersion;
    } else if (argument == QStringLiteral("--link")) {
      line.link = true;
    } else {
      // Overrides an earlier --help or --version and stops reading, so "--help --foo" ends as a
      // usage error naming "--foo".
      line.action = CommandLine::Action::UsageError;
      line.complaint = QStringLiteral("unknown option %1").arg(argument);
      return line;
    }
  }
  return line;
}

QString UsageText() {
  return QStringLiteral(
      "Usage: larkspin [OPTION]... [FILE]...\n"
      "Loops audio samples live and works the sound card's mixer.\n"
      "\n"
      "Each FILE opens a module window, in the order given, as NEW would;\n"
      "a FILE ending in .larkspin opens a saved set instead.\n"
      "\n"
      "  -h, --help     show this help and exit\n"
      "      --version  show the version and exit\n"
      "      --link     join the Ableton Link session on the network (off\n"
      "                 unless asked for here or in the Clock window)\n"
      "      --         take every later argument as a file name\n"
      "\n"
      "Under a session manager (NSM_URL set) the set lives in the session.\n");
}

QString VersionText() {
  // LARKSPIN_VERSION must be defined as a quoted string, because QStringLiteral accepts only a
  // literal.
  return QStringLiteral("larkspin %1\n").arg(QStringLiteral(LARKSPIN_VERSION));
}

}  // namespace app
