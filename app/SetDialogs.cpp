/*
 * Asks for the path of a set to save or to open, through one shared function that either runs a
 * modal file dialog or, while a SetDialogAnswers exists, takes the next answer queued there. The
 * two public questions differ only in the flag and start path they pass on. The newest
 * SetDialogAnswers is the one in force and its destructor puts back the one before it, so they
 * must be destroyed in the reverse order of their making.
 */
#include "app/SetDialogs.h"

#include <QFileDialog>
#include <QFileInfo>

#include "widgets/OpenFileDialog.h"

namespace app {

namespace {
SetDialogAnswers* currentAnswers = nullptr;
QString lastSetFolder;  // the next dialog opens where the last one ended
}  // namespace

std::optional<QString> AskSetFileName(QWidget* parent, bool toSave, const QString& startPath) {
  if (currentAnswers != nullptr) {
    ++currentAnswers->timesAsked_;
    // An empty queue counts as a cancel, but the question has been counted by then.
    if (currentAnswers->answers_.empty()) return std::nullopt;
    // Read before the pop, and kept apart from the path: an answer with an empty path is not a
    // cancel.
    const bool cancels = !currentAnswers->answers_.front().has_value();
    const QString path = currentAnswers->answers_.front().value_or(QString());
    currentAnswers->answers_.pop_front();
    if (cancels) return std::nullopt;
    return path;
  }

  // Qt's own dialog, so that a typed name and Return work the same on every desktop.
  QFileDialog dialog(parent,
                     toSave ? QStringLiteral("Save the set") : QStringLiteral("Open a set"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters(
      {QStringLiteral("Larkspin sets (*.larkspin)"), QStringLiteral("All files (*)")});
  if (toSave) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("larkspin"));
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  widgets::ListFoldersUnwatched(dialog);
  // A given start path wins over the remembered folder.
  if (!startPath.isEmpty()) {
    dialog.selectFile(startPath);
  } else if (!lastSetFolder.isEmpty()) {
    dialog.setDirectory(lastSetFolder);
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  const QFileInfo file(chosen.first());
  lastSetFolder = file.absolutePath();
  return file.absoluteFilePath();
}

std::optional<QString> AskSetFileNameToSave(QWidget* parent, const QString& startPath) {
  return AskSetFileName(parent, true, startPath);
}

std::optional<QString> AskSetFileNameToOpen(QWidget* parent) {
  return AskSetFileName(parent, false, {});
}

SetDialogAnswers::SetDialogAnswers() : previous_(currentAnswers) {
  currentAnswers = this;
}

SetDialogAnswers::~SetDialogAnswers() {
  currentAnswers = previous_;
}

}  // namespace app
