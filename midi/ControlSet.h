#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "midi/Binding.h"
#include "midi/ControlRules.h"

class QMenu;

namespace midi {

class MidiControl;

// One learnable control of a window.
struct Control {
  enum class Kind { Slider, Field, Button };
  QString name;  // the component's name, the key its binding is kept under
  Kind kind = Kind::Slider;
  QWidget* widget = nullptr;  // a widgets::TrackBar, EditField or Button of that kind
  // A field's range: a controller's values are scaled onto it.
  int64_t minimum = 0;
  int64_t maximum = 0;
  // A button's light; empty: lit while the button is held.
  std::function<bool()> lit;
};

// The learnable controls of one window with their bindings: each control's context menu begins
// with "Learn MIDI" and "Forget MIDI" (and "Pickup" on sliders), bound messages work the controls
// through their own handlers, and the state of every bound control goes out as lights. Lives as
// a child of its window (object name "midiControls") on the UI thread.
class ControlSet : public QObject {
  Q_OBJECT
 public:
  ControlSet(MidiControl& hub, QWidget* window, std::vector<Control> controls);
  ~ControlSet() override;

  BindingMap Bindings() const;
  // Replaces every binding (a restore); controls not named lose theirs.
  void SetBindings(const BindingMap& bindings);
  void Bind(std::size_t index, const Binding& binding);
  void Forget(std::size_t index);
  void SetPickup(std::size_t index, bool on);

  const std::vector<Control>& Controls() const { return controls_; }
  std::optional<std::size_t> IndexOf(const QString& name) const;
  // Whether the message may bind the control while it learns (sliders and fields take
  // controllers only; buttons notes too).
  bool Accepts(std::size_t index, const Message& message) const;

  // A message from "control in": every control bound to it is worked. `releasesOnly`: only
  // releases of held buttons (a modal dialog is open).
  void Take(const Message& message, bool releasesOnly = false);
  // Sends the lights of bound controls whose state changed since last sent (all when `all`).
  void SendLights(bool all = false);

  // The sample file a module window plays (its bindings are kept by it); empty for the master.
  std::string File;

  // Runs after every change of the bindings (learnt, forgotten, pickup switched, restored).
  std::function<void()> OnBindingsChanged;

  // The window's set, or null.
  static ControlSet* Of(QWidget* window);

 private:
  struct State {
    std::optional<Binding> binding;
    Pickup pickup;
    ControllerReader reader;
    int lastLight = -1;  // the light value last sent; -1: none yet
  };

  void FillMenu(std::size_t index, QMenu& menu);
  void Work(std::size_t index, const ControllerReader::Value& value, bool releasesOnly);
  int LightValue(std::size_t index) const;
  void SendLight(std::size_t index, int value);
  void Changed();

  MidiControl& hub_;
  std::vector<Control> controls_;
  std::vector<QPointer<QWidget>> widgets_;  // the controls, gone when their window goes
  std::vector<State> states_;
};

}  // namespace midi
