// Larkspin: loops samples live and works the sound card's mixer by hand.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/CommandLine.h"
#include "app/Larkspin.h"
#include "app/NsmClient.h"
#include "app/SetMidiBindings.h"
#include "app/SetSession.h"
#include "app/TerminationSignal.h"
#include "app/UiProbe.h"
#include "sync/SyncModel.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
  const app::CommandLine line = app::ParseCommandLine(arguments);
  switch (line.action) {
    case app::CommandLine::Action::ShowHelp:
      std::fputs(app::UsageText().toLocal8Bit().constData(), stdout);
      return 0;
    case app::CommandLine::Action::ShowVersion:
      std::fputs(app::VersionText().toLocal8Bit().constData(), stdout);
      return 0;
    case app::CommandLine::Action::UsageError:
      std::fprintf(stderr, "larkspin: %s\n%s", line.complaint.toLocal8Bit().constData(),
                   app::UsageText().toLocal8Bit().constData());
      return app::ExitUsageError;
    case app::CommandLine::Action::Run:
      break;
  }

  // A SIGTERM or SIGHUP that comes while the program starts waits for the handler that closes it
  // properly; the threads that start before it (Qt's, the sound output's) never take one.
  app::TerminationSignal::HoldBack();

  // The arguments are the program's own: Qt sees only the program's name.
  static int qtArgc = 1;
  QApplication application(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("larkspin"));
  QApplication::setApplicationDisplayName(QStringLiteral("Larkspin"));
  QApplication::setDesktopFileName(QStringLiteral("larkspin"));
  // The master window's close ends the program, even while module windows are open.
  QApplication::setQuitOnLastWindowClosed(false);

  // Under a session manager the program announces itself before its sound output opens.
  const std::unique_ptr<app::NsmClient> sessionManager =
      app::NsmClient::FromEnvironment(QFileInfo(QFile::decodeName(argv[0])).fileName());
  if (sessionManager) sessionManager->Announce();

  int status = 0;
  {
    app::Larkspin shell;
    const std::unique_ptr<app::UiProbe> probe = app::UiProbe::FromEnvironment(shell);
    // Link is joined only when the user asks for it, here or with the Clock window's tick.
    if (line.link) shell.Sync().SetLink(true, shell.Engine.Clock.Settings().bpm);
    app::SetSession sets(shell);
    app::CarryMidiBindingsInSets(sets);
    if (sessionManager) sessionManager->Attach(sets);
    // exit() only leaves the event loop; quit() would close (and so run the close handlers of)
    // the module windows still open.
    QObject::connect(&shell, &app::Larkspin::Ended, &application,
                     [] { QCoreApplication::exit(0); });
    // SIGTERM (a session manager's, the desktop's at logout) and SIGHUP (the terminal gone) end
    // the program at once, without asking anything: the master window's close steps, then out of
    // every event loop. One that came during start-up is taken here.
    const app::TerminationSignal termination([&shell] {
      if (shell.MasterForm != nullptr) shell.MasterForm->close();
      QCoreApplication::exit(0);
    });
    shell.Show();
    if (!line.files.isEmpty()) {
      QMetaObject::invokeMethod(
          &sets, [&sets, &line] { sets.OpenFiles(line.files); }, Qt::QueuedConnection);
    }
    status = QApplication::exec();
    // Every close step has run by now: the mixer and the sound are closed and the loads given up.
    // What remains are the windows, without their close handlers, and memory, which the end of the
    // process gives back at once; destroying thousands of windows one by one takes seconds (the
    // toolkit visits every window at each, and the X server answers each).
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
