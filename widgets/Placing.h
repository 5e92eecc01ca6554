#pragma once

// Controls made at a fixed place on their parent, as every window's layout places them: the
// geometry in the parent's pixels, and what each kind needs besides.
#include <QFont>
#include <QString>
#include <QWidget>

#include "core/ControlRanges.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/TrackBar.h"

namespace widgets {

inline Button* MakeButton(const QString& caption, QWidget* parent, int left, int top, int width,
                          int height, const QFont& font) {
  auto* button = new Button(caption, parent);
  button->setGeometry(left, top, width, height);
  button->setFont(font);
  return button;
}

inline EditField* MakeField(const QString& text, QWidget* parent, int left, int top, int width,
                            int height, int typingLimit) {
  auto* field = new EditField(text, parent);
  field->setGeometry(left, top, width, height);
  field->SetTypingLimit(typingLimit);
  return field;
}

// A slider over the control's range, at its designed position (its minimum when it has none).
inline TrackBar* MakeSlider(Qt::Orientation orientation, const core::ControlRange& range,
                            int tickStep, QWidget* parent, int left, int top, int width,
                            int height) {
  auto* slider = new TrackBar(orientation, range.minimum, range.maximum,
                              range.designed.value_or(range.minimum), tickStep, parent);
  slider->setGeometry(left, top, width, height);
  return slider;
}

}  // namespace widgets
