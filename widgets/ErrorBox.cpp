/*
 * Turns an error into a caption and a text ending in a full stop, and delivers it to one of three
 * places: the innermost live collector, else standard error when no widget application exists,
 * else a modal box. The shared pointer `currentCollector` makes the first choice; each collector
 * saves the previous value and puts it back, so collectors nest and must end in reverse order of
 * creation.
 */
#include "widgets/ErrorBox.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>

#include "widgets/Form.h"

namespace widgets {

namespace {
// The innermost live collector; errors go to it instead of a box.
ErrorCollector* currentCollector = nullptr;
}  // namespace

QString ProgramTitleFromPath(const QString& programFilePath) {
  // Only the last extension goes: "a.b.exe" is titled "a.b".
  return QFileInfo(programFilePath).completeBaseName();
}

QString ErrorBoxCaption() {
  // Without an application object there is no program path to take a title from.
  if (QCoreApplication::instance() == nullptr) return QString();
  return ProgramTitleFromPath(QCoreApplication::applicationFilePath());
}

QString ErrorBoxText(const QString& text) {
  if (text.endsWith(QLatin1Char('.'))) return text;
  return text + QLatin1Char('.');
}

void ShowError(const QString& text) {
  ShowError(text, {});
}

std::unique_ptr<QMessageBox> MakeErrorBox(const QString& text, const QString& details) {
  auto box =
      std::make_unique<QMessageBox>(QMessageBox::Critical, ErrorBoxCaption(), ErrorBoxText(text),
                                    QMessageBox::Ok, QApplication::activeWindow());
  if (!details.isEmpty()) box->setDetailedText(details);
  box->setWindowModality(Qt::ApplicationModal);
  KeepExactCaption(box.get());
  return box;
}

void ShowError(const QString& text, const QString& details) {
  const QString boxText = ErrorBoxText(text);
  if (currentCollector != nullptr) {
    currentCollector->texts_.push_back(details.isEmpty() ? boxText
                                                         : boxText + QLatin1Char('\n') + details);
    // Added even when empty, so that an index means the same error in both lists.
    currentCollector->details_.push_back(details);
    return;
  }
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    // No window system to show a box on: the text must still reach someone.
    std::fprintf(stderr, "%s: %s\n", qPrintable(ErrorBoxCaption()), qPrintable(boxText));
    if (!details.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(details));
    return;
  }
  // Blocks until the user closes the box, while a nested event loop keeps running timers and other
  // events.
  MakeErrorBox(text, details)->exec();
}

ErrorCollector::ErrorCollector() : previous_(currentCollector) {
  currentCollector = this;
}

ErrorCollector::~ErrorCollector() {
  currentCollector = previous_;
}

}  // namespace widgets
