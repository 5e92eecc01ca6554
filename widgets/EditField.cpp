#include "widgets/EditField.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>
#include <limits>

#include "core/IntegerText.h"
#include "widgets/ErrorBox.h"

namespace widgets {

EditField::EditField(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
  // QLineEdit's own length limit would also cut texts written by code; the typing limit is kept
  // here instead, so the control itself must never cut.
  setMaxLength(std::numeric_limits<int>::max());
  // Dragged things pass through to the window below (file drops land on the master window).
  setAcceptDrops(false);
  // The fields are narrow (40 px for five digits): the line edit's own inner margin would push
  // the first digit out of sight.
  setTextMargins(-2, 0, -2, 0);
  // One path for every change: setText by anyone, typing, pasting, undo.
  connect(this, &QLineEdit::textChanged, this, [this] { RaiseGuarded(OnChange); });
}

void EditField::SetText(const QString& text) {
  setText(text);
}

void EditField::SetNumber(int64_t value) {
  SetText(QString::fromStdString(core::DecimalText(value)));
}

std::optional<int32_t> EditField::TryValue() const {
  return core::TryParseInteger(text().toStdString());
}

int32_t EditField::Value() const {
  return core::ParseInteger(text().toStdString());
}

std::optional<int32_t> EditField::ValueInRange(int32_t minimum, int32_t maximum) {
  const std::optional<int32_t> value = TryValue();
  if (!value) return std::nullopt;
  if (*value > maximum) {
    SetNumber(maximum);  // runs the change handler again, nested, with the range's end
    return maximum;
  }
  if (*value < minimum) {
    SetNumber(minimum);
    return minimum;
  }
  return value;
}

void EditField::SetTypingLimit(int maxCharacters) {
  typingLimit_ = std::max(0, maxCharacters);
}

int EditField::TypingRoom() const {
  if (typingLimit_ == 0) return std::numeric_limits<int>::max();
  const auto kept = text().size() - selectedText().size();
  return static_cast<int>(std::max<qsizetype>(0, typingLimit_ - kept));
}

void EditField::InsertWithinLimit(const QString& inserted) {
  if (isReadOnly()) return;
  const QString fitting = inserted.left(TypingRoom());
  if (fitting.isEmpty() && !hasSelectedText()) return;
  insert(fitting);
}

void EditField::PasteWithinLimit() {
  InsertWithinLimit(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
}

void EditField::keyPressEvent(QKeyEvent* event) {
  if (typingLimit_ > 0) {
    if (event->matches(QKeySequence::Paste)) {
      PasteWithinLimit();
      event->accept();
      return;
    }
    const QString typed = event->text();
    const bool typesText =
        !typed.isEmpty() && typed.at(0).isPrint() &&
        (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) == Qt::NoModifier;
    if (typesText && typed.size() > TypingRoom()) {
      event->accept();  // the keystroke is swallowed, as at any full field
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void EditField::inputMethodEvent(QInputMethodEvent* event) {
  const QString commit = event->commitString();
  if (typingLimit_ > 0 && commit.size() > TypingRoom()) {
    QInputMethodEvent cut(event->preeditString(), event->attributes());
    cut.setCommitString(commit.left(TypingRoom()), event->replacementStart(),
                        event->replacementLength());
    QLineEdit::inputMethodEvent(&cut);
    event->accept();
    return;
  }
  QLineEdit::inputMethodEvent(event);
}

void EditField::mouseReleaseEvent(QMouseEvent* event) {
  // The X11 middle-button paste of the selection obeys the limit too.
  if (typingLimit_ > 0 && event->button() == Qt::MiddleButton &&
      QGuiApplication::clipboard()->supportsSelection()) {
    InsertWithinLimit(QGuiApplication::clipboard()->text(QClipboard::Selection));
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void EditField::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The menu's Paste is wired to QLineEdit::paste, which knows nothing of the typing limit.
  for (QAction* action : menu->actions()) {
    const bool wiredToPaste = disconnect(action, &QAction::triggered, this, &QLineEdit::paste) ||
                              disconnect(action, SIGNAL(triggered()), this, SLOT(paste()));
    if (wiredToPaste) {
      connect(action, &QAction::triggered, this, &EditField::PasteWithinLimit);
    }
  }
  PrependToMenu(*menu, OnMenu);
  menu->popup(event->globalPos());
}

}  // namespace widgets
