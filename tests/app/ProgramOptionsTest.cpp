// The real program's options: what --help, --version and an unknown option print, where, and
// with which exit status. None of them needs a display or a sound server.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace {

TEST(ProgramOptionsTest, OptionsPrintTheirTextAndEndWithTheirStatus) {
  const struct {
    QStringList arguments;
    int status = 0;
    const char* out = nullptr;  // a part of standard output, or nothing for none
    const char* err = nullptr;  // a part of standard error, or nothing for none
  } cases[] = {
      {{"--help"}, 0, "Usage: larkspin", nullptr},
      {{"-h"}, 0, "--version", nullptr},
      {{"--version"}, 0, "larkspin 0.", nullptr},
      {{"--loud"}, 2, nullptr, "unknown option --loud\nUsage: larkspin"},
      {{"a.wav", "-x"}, 2, nullptr, "unknown option -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");  // no display is needed for any of them
    environment.remove("NSM_URL");
    program.setProcessEnvironment(environment);
    program.start(LARKSPIN_PROGRAM, c.arguments);
    ASSERT_TRUE(program.waitForFinished(10000)) << "did not end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), c.status);
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    if (c.out != nullptr) {
      EXPECT_TRUE(out.contains(QString::fromLatin1(c.out))) << out.toStdString();
    } else {
      EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    }
    if (c.err != nullptr) {
      EXPECT_TRUE(err.contains(QString::fromLatin1(c.err))) << err.toStdString();
    } else {
      EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
  }
}

}  // namespace
