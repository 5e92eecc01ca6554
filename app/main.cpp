// Larkspin: loops WAV samples live and works the sound card's mixer by hand.
#include <QApplication>
#include <QCoreApplication>

#include "app/Larkspin.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("larkspin"));
  QApplication::setApplicationDisplayName(QStringLiteral("Larkspin"));
  QApplication::setDesktopFileName(QStringLiteral("larkspin"));
  // The master window's close ends the program, even while module windows are open.
  QApplication::setQuitOnLastWindowClosed(false);

  int status = 0;
  {
    app::Larkspin shell;
    // exit() only leaves the event loop; quit() would close (and so run the close handlers of)
    // the module windows still open.
    QObject::connect(&shell, &app::Larkspin::Ended, &application,
                     [] { QCoreApplication::exit(0); });
    shell.Show();
    status = QApplication::exec();
  }  // the remaining windows go here, without their close handlers
  return status;
}
