#pragma once

#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/ControlRanges.h"
#include "widgets/ControlMenu.h"

namespace widgets {

// An edit field whose change handler runs on every change of its text, typed or written by code.
// A write from code runs the handler to its end before SetText returns (a nested run); writing
// the text the field already holds raises nothing. The typing limit binds typing only: code may
// write longer texts.
class EditField : public QLineEdit {
  Q_OBJECT
 public:
  explicit EditField(const QString& text, QWidget* parent = nullptr);

  void SetText(const QString& text);
  void SetNumber(int64_t value);  // SetText with the decimal text
  QString Text() const { return text(); }
  std::string TextUtf8() const { return text().toStdString(); }

  // The shared integer conversion of the text; Value raises ConversionError.
  std::optional<int32_t> TryValue() const;
  int32_t Value() const;

  // A numeric field's first step in its change handler: the text converted, or nothing when it does
  // not convert (the handler then ends and the text stays as typed). A value beyond the range is
  // corrected by writing the range's end into the field, which runs the change handler again,
  // nested, with the corrected text; the corrected value is what the outer run goes on with.
  std::optional<int32_t> ValueInRange(int32_t minimum, int32_t maximum);
  std::optional<int32_t> ValueInRange(const core::ControlRange& range) {
    return ValueInRange(range.minimum, range.maximum);
  }

  void SetTypingLimit(int maxCharacters);  // 0: no limit
  int TypingLimit() const { return typingLimit_; }

  // Runs inside the error guard; an error it raises is shown at once and the writer goes on.
  std::function<void()> OnChange;

  // What the context menu begins with, above the field's own editing actions.
  MenuFiller OnMenu;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Characters that may still be typed in place of the selection (the limit, less what stays).
  int TypingRoom() const;
  void InsertWithinLimit(const QString& inserted);
  void PasteWithinLimit();

  int typingLimit_ = 0;
};

}  // namespace widgets
