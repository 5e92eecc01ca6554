#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/AppError.h"

class QMessageBox;

namespace widgets {

// The error box: critical icon, one OK button, the program file's name without its extension as
// caption, and the text followed by a full stop unless it already ends in one.
QString ErrorBoxCaption();
// The title a program file gives: its file name without the last extension.
QString ProgramTitleFromPath(const QString& programFilePath);
QString ErrorBoxText(const QString& text);
void ShowError(const QString& text);
// The error box with a long part (a list, say) in its scrollable details area, shown on request:
// however long the list, the box fits the screen.
void ShowError(const QString& text, const QString& details);
// The box ShowError shows, made but not shown (for a look at its size).
std::unique_ptr<QMessageBox> MakeErrorBox(const QString& text, const QString& details = {});

// Test seam: while one exists, errors are collected (as their box texts) instead of shown.
class ErrorCollector {
 public:
  ErrorCollector();
  ~ErrorCollector();
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  // Each box's text; a box with details reads as its text, a line break, then its details.
  const std::vector<QString>& Texts() const { return texts_; }
  // Each box's details; empty for a box without.
  const std::vector<QString>& Details() const { return details_; }
  void Clear() {
    texts_.clear();
    details_.clear();
  }

 private:
  friend void ShowError(const QString& text, const QString& details);
  std::vector<QString> texts_;
  std::vector<QString> details_;
  ErrorCollector* previous_;
};

// Runs one handler inside the guard: an error it raises ends it and is shown in the error box.
// No exception ever crosses into Qt's event loop.
template <class Handler>
void RunGuarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowError(QString::fromStdString(error.what()));
  } catch (...) {
    ShowError(QStringLiteral("Unexpected error"));
  }
}

// Raises a control's event: runs its handler, when one is bound, inside the guard. The handler is
// copied first, so a handler that rebinds its own event does not pull its code from under itself.
template <class... Args>
void RaiseGuarded(const std::function<void(Args...)>& handler,
                  std::type_identity_t<Args>... args) noexcept {
  RunGuarded([&] {
    const auto bound = handler;
    if (bound) bound(args...);
  });
}

}  // namespace widgets
