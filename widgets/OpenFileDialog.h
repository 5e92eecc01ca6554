#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>
#include <deque>
#include <optional>

namespace widgets {

// The open-file dialog: no file-type filter; a typed name of a file that does not exist is
// accepted. Returns the chosen full path, or nothing when the user cancels.
std::optional<QString> AskOpenFileName(QWidget* parent);

// Makes Qt's own dialog list folders without watching them for changes. Placing a watch on a
// folder has the kernel walk every entry it has cached for that folder without giving up the
// processor: with a few hundred thousand entries cached (a busy /tmp) that is over 10 ms in which
// nothing else runs on that core, the sound server's real-time thread included, and the sound
// breaks. A folder is listed afresh each time the dialog goes to it, which is all a choice of
// file needs.
void ListFoldersUnwatched(QFileDialog& dialog);

// Test seam: while one exists, the dialog is not shown; each question takes the next answer
// (nothing = cancel). Asking with no answer left is a test fault and answers cancel.
class OpenDialogAnswers {
 public:
  OpenDialogAnswers();
  ~OpenDialogAnswers();
  OpenDialogAnswers(const OpenDialogAnswers&) = delete;
  OpenDialogAnswers& operator=(const OpenDialogAnswers&) = delete;

  void Answer(const QString& path) { answers_.emplace_back(path); }
  void Cancel() { answers_.emplace_back(std::nullopt); }
  int TimesAsked() const { return timesAsked_; }
  int UnansweredQuestions() const { return unanswered_; }  // asked with no answer left

 private:
  friend std::optional<QString> AskOpenFileName(QWidget* parent);

  // Makes Qt's own dialog list folders without watching them for changes. Placing a watch on a
  // folder has the kernel walk every entry it has cached for that folder without giving up the
  // processor: with a few hundred thousand entries cached (a busy /tmp) that is over 10 ms in which
  // nothing else runs on that core, the sound server's real-time thread included, and the sound
  // breaks. A folder is listed afresh each time the dialog goes to it, which is all a choice of
  // file needs.
  void ListFoldersUnwatched(QFileDialog& dialog);
  std::deque<std::optional<QString>> answers_;
  int timesAsked_ = 0;
  int unanswered_ = 0;
  OpenDialogAnswers* previous_;
};

}  // namespace widgets
