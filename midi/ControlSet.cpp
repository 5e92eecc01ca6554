/*
 * Ties the controls of one window to MIDI in both directions. Controller messages go from Take,
 * which matches them against each binding, through the control's ControllerReader to Work, which
 * moves the widget; notes press and release buttons directly. Changes of the widgets come back
 * through their signals to SendLights, which sends what differs from the last light. controls_,
 * widgets_ and states_ run in parallel, so one index names a control in all three.
 */
#include "midi/ControlSet.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <algorithm>

#include "midi/MidiControl.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/TrackBar.h"

namespace midi {

namespace {

const char* const kObjectName = "midiControls";

// Qt draws a vertical slider's minimum at the bottom unless its appearance is inverted, so both
// conditions are needed before positions are mirrored.
bool MinimumAtTop(const widgets::TrackBar& slider) {
  return slider.orientation() == Qt::Vertical && slider.invertedAppearance();
}

// Rounding up keeps the pickup distance from being shorter than a real step: a span of 1000 over
// 127 is 7.87 and gives 8. A span of 50 still gives 1.
int64_t SliderStep(const widgets::TrackBar& slider, int top) {
  const int64_t span = int64_t{slider.maximum()} - slider.minimum();
  return (span + top - 1) / top;  // one controller step, rounded up
}

}  // namespace

ControlSet::ControlSet(MidiControl& hub, QWidget* window, std::vector<Control> controls)
    : QObject(window), hub_(hub), controls_(std::move(controls)), states_(controls_.size()) {
  setObjectName(QString::fromLatin1(kObjectName));
  // The raw pointers in controls_ cannot tell when a widget is destroyed; these guarded copies
  // turn null, and the destructor relies on them.
  for (const Control& c : controls_) widgets_.emplace_back(c.widget);
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    const Control& c = controls_[i];
    // The menu callback keeps the index, not a reference. It stays right because controls_ is not
    // resized or reordered after construction.
    const auto fill = [this, i](QMenu& menu) { FillMenu(i, menu); };
    const auto lights = [this] { SendLights(); };
    switch (c.kind) {
      case Control::Kind::Slider: {
        auto* slider = static_cast<widgets::TrackBar*>(c.widget);
        slider->OnMenu = fill;
        connect(slider, &QAbstractSlider::valueChanged, this, lights);
        break;
      }
      case Control::Kind::Field: {
        auto* field = static_cast<widgets::EditField*>(c.widget);
        field->OnMenu = fill;
        connect(field, &QLineEdit::textChanged, this, lights);
        break;
      }
      case Control::Kind::Button: {
        auto* button = static_cast<widgets::Button*>(c.widget);
        button->OnMenu = fill;
        button->OnWorked = lights;
        connect(button, &QAbstractButton::pressed, this, lights);
        connect(button, &QAbstractButton::released, this, lights);
        connect(button, &QAbstractButton::clicked, this, lights);
        break;
      }
    }
  }
}

ControlSet::~ControlSet() {
  // The controls may outlive the set (the MIDI control ends before the windows): their menus must
  // not reach it. When the window itself is going, its controls have gone before the set.
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    // A null guard means the widget is already destroyed, and the pointer in controls_ must not be
    // followed.
    if (widgets_[i].isNull()) continue;
    const Control& c = controls_[i];
    switch (c.kind) {
      case Control::Kind::Slider:
        static_cast<widgets::TrackBar*>(c.widget)->OnMenu = nullptr;
        break;
      case Control::Kind::Field:
        static_cast<widgets::EditField*>(c.widget)->OnMenu = nullptr;
        break;
      case Control::Kind::Button:
        static_cast<widgets::Button*>(c.widget)->OnMenu = nullptr;
        static_cast<widgets::Button*>(c.widget)->OnWorked = nullptr;
        break;
    }
  }
}

ControlSet* ControlSet::Of(QWidget* window) {
  return window == nullptr ? nullptr
                           : window->findChild<ControlSet*>(QString::fromLatin1(kObjectName),
                                                            Qt::FindDirectChildrenOnly);
}

std::optional<std::size_t> ControlSet::IndexOf(const QString& name) const {
  for (std::size_t i = 0; i < controls_.size(); ++i)
    if (controls_[i].name == name) return i;
  return std::nullopt;
}

BindingMap ControlSet::Bindings() const {
  BindingMap bindings;
  for (std::size_t i = 0; i < controls_.size(); ++i)
    if (states_[i].binding) bindings[controls_[i].name] = *states_[i].binding;
  return bindings;
}

// Each state is replaced whole, so pickup, the 14-bit reader and the last light start afresh even
// for a binding that stays the same. Names in the map that match no control are ignored.
void ControlSet::SetBindings(const BindingMap& bindings) {
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    const auto found = bindings.find(controls_[i].name);
    State& s = states_[i];
    s = State();
    if (found != bindings.end()) {
      // A note cannot work a slider or a field.
      if (controls_[i].kind == Control::Kind::Button ||
          found->second.kind == Binding::Kind::Controller)
        s.binding = found->second;
    }
  }
  SendLights(true);
  Changed();
}

// The state is cleared first because LightValue scales by what the reader has seen: a newly bound
// controller counts as 7-bit until its fine part arrives. The value is stored in lastLight so that
// the next SendLights does not repeat it.
void ControlSet::Bind(std::size_t index, const Binding& binding) {
  State& s = states_[index];
  s = State();
  s.binding = binding;
  // The controller learns the control's state at once.
  s.lastLight = LightValue(index);
  if (s.lastLight >= 0) SendLight(index, s.lastLight);
  Changed();
}

void ControlSet::Forget(std::size_t index) {
  states_[index] = State();
  Changed();
}

// Returning early when nothing changes avoids a needless save. Otherwise the pickup history is
// dropped, so a slider switched back to pickup has to be caught again.
void ControlSet::SetPickup(std::size_t index, bool on) {
  State& s = states_[index];
  if (!s.binding || s.binding->pickup == on) return;
  s.binding->pickup = on;
  s.pickup.Reset();
  Changed();
}

void ControlSet::Changed() {
  if (OnBindingsChanged) OnBindingsChanged();
}

// A note-off never binds, so letting go of a key that was held before learning began is not taken
// for the choice.
bool ControlSet::Accepts(std::size_t index, const Message& message) const {
  if (message.kind == Message::Kind::NoteOff) return false;
  return controls_[index].kind == Control::Kind::Button ||
         message.kind == Message::Kind::Controller;
}

void ControlSet::FillMenu(std::size_t index, QMenu& menu) {
  const bool learning = hub_.IsLearning(*this, index);
  QAction* learn = menu.addAction(QStringLiteral("Learn MIDI"));
  learn->setCheckable(true);
  learn->setChecked(learning);
  connect(learn, &QAction::triggered, this, [this, index] {
    // Asked again at the click, since learning may have ended or moved to another control after
    // the menu was filled.
    if (hub_.IsLearning(*this, index))
      hub_.StopLearning();
    else
      hub_.StartLearning(*this, index);
  });
  const std::optional<Binding>& binding = states_[index].binding;
  QAction* forget =
      menu.addAction(binding ? QStringLiteral("Forget MIDI (%1)").arg(binding->Describe())
                             : QStringLiteral("Forget MIDI"));
  forget->setEnabled(binding.has_value());
  connect(forget, &QAction::triggered, this, [this, index] { Forget(index); });
  if (controls_[index].kind == Control::Kind::Slider) {
    QAction* pickup = menu.addAction(QStringLiteral("Pickup"));
    pickup->setCheckable(true);
    // An unbound slider shows Pickup ticked but disabled, matching the default a new binding gets.
    pickup->setChecked(!binding || binding->pickup);
    pickup->setEnabled(binding.has_value());
    connect(pickup, &QAction::toggled, this, [this, index](bool on) { SetPickup(index, on); });
  }
}

void ControlSet::Take(const Message& message, bool releasesOnly) {
  const QPointer<ControlSet> alive(this);
  for (std::size_t i = 0; i < controls_.size() && alive; ++i) {
    State& s = states_[i];
    if (!s.binding || s.binding->channel != message.channel) continue;
    const Binding b = *s.binding;
    const Control& c = controls_[i];
    if (b.kind == Binding::Kind::Note) {
      // Both note-on and note-off go on from here, because a note binding needs the second to let
      // the button go.
      if (message.kind == Message::Kind::Controller || message.number != b.number) continue;
      auto* button = static_cast<widgets::Button*>(c.widget);
      if (message.kind == Message::Kind::NoteOff)
        button->Release();
      else if (!releasesOnly)
        button->Press();
      continue;
    }
    if (message.kind != Message::Kind::Controller) continue;
    // Controller 7 has its fine part at 39. A binding to controller 32 or above has no partner and
    // stays 7-bit.
    const bool fine = b.number < 32 && message.number == b.number + 32;
    if (message.number != b.number && !fine) continue;
    // Nothing comes back while a coarse value waits for its fine part. Once the controller is
    // known to send pairs, coarse 64 is held and fine 5 then gives 64 * 128 + 5 = 8197 of 16383.
    if (const std::optional<ControllerReader::Value> value = s.reader.Take(message.value, fine))
      Work(i, *value, releasesOnly);
  }
}

void ControlSet::Work(std::size_t index, const ControllerReader::Value& value, bool releasesOnly) {
  const Control& c = controls_[index];
  State& s = states_[index];
  // Sliders and fields have no release, so under a modal dialog they are left alone.
  if (releasesOnly && c.kind != Control::Kind::Button) return;
  switch (c.kind) {
    case Control::Kind::Slider: {
      auto* slider = static_cast<widgets::TrackBar*>(c.widget);
      // With a range of 0..1000 and the minimum at the top, value 127 asks for position 0, so
      // turning the controller up moves the slider up.
      const int64_t target = SliderPositionFor(value.value, value.top, slider->minimum(),
                                               slider->maximum(), MinimumAtTop(*slider));
      // With the slider at 500 and a step of 8, a first target of 300 is refused. A next target of
      // 520 has passed across 500, so the slider is caught and moves.
      if (s.binding->pickup &&
          !s.pickup.Allows(target, slider->Position(), SliderStep(*slider, value.top)))
        return;
      // The next call of Allows compares this with the slider's position; a difference means that
      // something else moved the slider and the controller must catch it again. It is recorded
      // even with pickup off.
      s.pickup.Moved(std::clamp<int64_t>(target, slider->minimum(), slider->maximum()));
      slider->WorkTo(target);
      return;
    }
    case Control::Kind::Field: {
      auto* field = static_cast<widgets::EditField*>(c.widget);
      field->SetNumber(ScaleToRange(value.value, value.top, c.minimum, c.maximum));
      return;
    }
    case Control::Kind::Button: {
      auto* button = static_cast<widgets::Button*>(c.widget);
      // Written as a product so that it holds for both resolutions: 63 of 127 releases and 64
      // presses, 8191 of 16383 releases and 8192 presses.
      if (value.value * 2 <= value.top)  // below 64 of 127
        button->Release();
      else if (!releasesOnly)
        button->Press();
      return;
    }
  }
}

// Gives the control's state on the controller's own scale, the reverse of Work. A result of -1
// means there is nothing to send, as when a field holds no readable number.
int ControlSet::LightValue(std::size_t index) const {
  const Control& c = controls_[index];
  const int top = states_[index].reader.FourteenBit() ? kTop14 : kTop7;
  switch (c.kind) {
    case Control::Kind::Slider: {
      auto* slider = static_cast<const widgets::TrackBar*>(c.widget);
      return SliderValueOf(slider->Position(), top, slider->minimum(), slider->maximum(),
                           MinimumAtTop(*slider));
    }
    case Control::Kind::Field: {
      const std::optional<int32_t> value =
          static_cast<const widgets::EditField*>(c.widget)->TryValue();
      if (!value) return -1;
      return ScaleFromRange(*value, c.minimum, c.maximum, top);
    }
    case Control::Kind::Button: {
      const bool on = c.lit ? c.lit() : static_cast<const widgets::Button*>(c.widget)->isDown();
      return on ? kTop7 : 0;
    }
  }
  return -1;
}

void ControlSet::SendLights(bool all) {
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    State& s = states_[i];
    if (!s.binding) continue;
    const int value = LightValue(i);
    // Small moves within one controller step send nothing: on a range of 0..1000, positions 500
    // and 501 both give 64. A last light of -1 differs from every real value, so the first one
    // goes out.
    if (value < 0 || (!all && value == s.lastLight)) continue;
    s.lastLight = value;
    SendLight(i, value);
  }
}

void ControlSet::SendLight(std::size_t index, int value) {
  const Binding& b = *states_[index].binding;
  const auto channel = static_cast<uint8_t>(b.channel);
  const auto number = static_cast<uint8_t>(b.number);
  // A note's light is either full or out: on channel 9 it is sent as 0x99 with velocity 127, or
  // 0x89 with velocity 0.
  if (b.kind == Binding::Kind::Note) {
    const uint8_t message[3] = {static_cast<uint8_t>((value > 0 ? 0x90 : 0x80) | channel), number,
                                static_cast<uint8_t>(value > 0 ? 127 : 0)};
    hub_.Send(message, 3);
    return;
  }
  // The value is split as the reader joins it, coarse part first: 8197 goes out as 64 and 5. The
  // reader is in this mode only after a fine part, which Take accepts only for numbers below 32,
  // so number + 32 stays a valid controller.
  if (states_[index].reader.FourteenBit()) {
    const uint8_t coarse[3] = {static_cast<uint8_t>(0xB0 | channel), number,
                               static_cast<uint8_t>(value >> 7)};
    const uint8_t fine[3] = {static_cast<uint8_t>(0xB0 | channel),
                             static_cast<uint8_t>(number + 32), static_cast<uint8_t>(value & 127)};
    hub_.Send(coarse, 3);
    hub_.Send(fine, 3);
    return;
  }
  const uint8_t message[3] = {static_cast<uint8_t>(0xB0 | channel), number,
                              static_cast<uint8_t>(value)};
  hub_.Send(message, 3);
}

}  // namespace midi
