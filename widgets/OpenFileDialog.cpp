#include "widgets/OpenFileDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QtGlobal>

namespace widgets {

namespace {
OpenDialogAnswers* currentAnswers = nullptr;
QString lastDirectory;  // the next dialog opens where the last one ended
}  // namespace

std::optional<QString> AskOpenFileName(QWidget* parent) {
  if (currentAnswers != nullptr) {
    ++currentAnswers->timesAsked_;
    if (currentAnswers->answers_.empty()) {
      ++currentAnswers->unanswered_;
      qWarning("AskOpenFileName: asked with no answer left; answering cancel");
      return std::nullopt;
    }
    const bool cancels = !currentAnswers->answers_.front().has_value();
    const QString path = currentAnswers->answers_.front().value_or(QString());
    currentAnswers->answers_.pop_front();
    if (cancels) return std::nullopt;
    return path;
  }

  // Qt's own dialog rather than the desktop's, so that typing a path and Return drives it the
  // same everywhere.
  QFileDialog dialog(parent);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::AnyFile);  // a typed name of a missing file is accepted
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  ListFoldersUnwatched(dialog);
  if (!lastDirectory.isEmpty()) dialog.setDirectory(lastDirectory);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  const QFileInfo file(chosen.first());
  lastDirectory = file.absolutePath();
  return file.absoluteFilePath();
}

void ListFoldersUnwatched(QFileDialog& dialog) {
  // The dialog's widgets, its folder model among them, exist once it is not the desktop's own.
  for (QFileSystemModel* model : dialog.findChildren<QFileSystemModel*>())
    model->setOption(QFileSystemModel::DontWatchForChanges);
}

OpenDialogAnswers::OpenDialogAnswers() : previous_(currentAnswers) {
  currentAnswers = this;
}

OpenDialogAnswers::~OpenDialogAnswers() {
  currentAnswers = previous_;
}

}  // namespace widgets
