#pragma once

#include <QString>
#include <QWidget>
#include <deque>
#include <optional>

namespace app {

// The dialog that asks where to save a set: Qt's own dialog, the name typed or chosen, ".larkspin"
// added when the name has no ending. Returns the full path, or nothing when the user cancels.
std::optional<QString> AskSetFileNameToSave(QWidget* parent, const QString& startPath);
// The dialog that asks for a set to open, showing set files. Nothing when the user cancels.
std::optional<QString> AskSetFileNameToOpen(QWidget* parent);

// Test seam: while one exists, neither dialog is shown; each question takes the next answer
// (nothing = cancel).
class SetDialogAnswers {
 public:
  SetDialogAnswers();
  ~SetDialogAnswers();
  SetDialogAnswers(const SetDialogAnswers&) = delete;
  SetDialogAnswers& operator=(const SetDialogAnswers&) = delete;

  void Answer(const QString& path) { answers_.emplace_back(path); }
  void Cancel() { answers_.emplace_back(std::nullopt); }
  int TimesAsked() const { return timesAsked_; }

 private:
  friend std::optional<QString> AskSetFileName(QWidget*, bool, const QString&);
  std::deque<std::optional<QString>> answers_;
  int timesAsked_ = 0;
  SetDialogAnswers* previous_;
};

std::optional<QString> AskSetFileName(QWidget* parent, bool toSave, const QString& startPath);

}  // namespace app
