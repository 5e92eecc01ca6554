// The command line: files in order, the options, and what is a usage error.
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace {

using Action = app::CommandLine::Action;

// Feeds argument lists to ParseCommandLine() and checks the action, files, complaint and Link flag
// it returns, along with the usage and version texts. No program is started: parsing is a plain
// call from a string list to a result.
TEST(CommandLineTest, ArgumentsGiveTheirActionAndFilesInOrder) {
  // After "--" everything is a file, even "--help", and a lone "-" is a file too. A bad option
  // wins over a "--help" before it, and files read before the bad option are still returned.
  const struct {
    QStringList arguments;
    Action action{};
    QStringList files;
  } cases[] = {
      {{}, Action::Run, {}},
      {{"a.wav", "b.flac"}, Action::Run, {"a.wav", "b.flac"}},
      {{"gig.larkspin", "c.wav"}, Action::Run, {"gig.larkspin", "c.wav"}},
      {{"--help"}, Action::ShowHelp, {}},
      {{"-h", "a.wav"}, Action::ShowHelp, {"a.wav"}},
      {{"--version"}, Action::ShowVersion, {}},
      {{"--version", "--help"}, Action::ShowVersion, {}},
      {{"--", "-odd.wav", "--help"}, Action::Run, {"-odd.wav", "--help"}},
      {{"-"}, Action::Run, {"-"}},
      {{"--bogus"}, Action::UsageError, {}},
      {{"a.wav", "-x"}, Action::UsageError, {"a.wav"}},
      {{"--help", "--bogus"}, Action::UsageError, {}},
      {{"--help=1"}, Action::UsageError, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const app::CommandLine line = app::ParseCommandLine(c.arguments);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.files, c.files);
    // The complaint is filled exactly when the action is UsageError.
    EXPECT_EQ(line.complaint.isEmpty(), c.action != Action::UsageError);
  }
}

TEST(CommandLineTest, TheComplaintNamesTheUnknownOptionAndTheUsageNamesTheOptions) {
  EXPECT_TRUE(app::ParseCommandLine({"--loud"}).complaint.contains("--loud"));
  for (const char* option : {"--help", "--version", "FILE", ".larkspin"}) {
    EXPECT_TRUE(app::UsageText().contains(QString::fromLatin1(option))) << option;
  }
  EXPECT_TRUE(app::VersionText().startsWith("larkspin "));
}

// Link is joined only when asked for by name, wherever the option stands among the files.
TEST(CommandLineTest, LinkIsOnOnlyWithItsOption) {
  EXPECT_FALSE(app::ParseCommandLine({}).link);
  EXPECT_FALSE(app::ParseCommandLine({"a.wav", "--version"}).link);
  EXPECT_FALSE(app::ParseCommandLine({"--", "--link"}).link) << "a file named --link";
  // The option is taken out of the list, and the files on either side keep their order.
  const app::CommandLine line = app::ParseCommandLine({"a.wav", "--link", "b.wav"});
  EXPECT_TRUE(line.link);
  EXPECT_EQ(line.action, Action::Run);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(line.files, (QStringList{"a.wav", "b.wav"}));
  EXPECT_TRUE(app::UsageText().contains("--link"));
}

}  // namespace
