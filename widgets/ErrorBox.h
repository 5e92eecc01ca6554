#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/AppError.h"

namespace widgets {

// The error box: critical icon, one OK button, the program file's name without its extension as
// caption, and the text followed by a full stop unless it already ends in one.
QString ErrorBoxCaption();
// The title a program file gives: its file name without the last extension.
QString ProgramTitleFromPath(const QString& programFilePath);
QString ErrorBoxText(const QString& text);
void ShowError(const QString& text);

// Test seam: while one exists, errors are collected (as their box texts) instead of shown.
class ErrorCollector {
 public:
  ErrorCollector();
  ~ErrorCollector();
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  const std::vector<QString>& Texts() const { return texts_; }
  void Clear() { texts_.clear(); }

 private:
  friend void ShowError(const QString& text);
  std::vector<QString> texts_;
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
