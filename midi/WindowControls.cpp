/*
 * Builds the lists of controls that MIDI can operate in the master and module windows, and
 * attaches module windows and Set rows to MidiControl. An entry joins a name to a widget; fields
 * add their range, and some buttons a function that says whether they are lit. For a module window
 * the lists also depend on clicks: handlers connected here keep a pause flag that the PAUSE light
 * reads later.
 */
#include "midi/WindowControls.h"

#include <QPointer>
#include <memory>

#include "core/ControlRanges.h"
#include "engine/SampleEngine.h"
#include "midi/MidiControl.h"
#include "mixer/MasterMixer.h"
#include "module/ModuleForm.h"

namespace midi {

namespace {

Control Slider(const QString& name, QWidget* widget) {
  return Control{name, Control::Kind::Slider, widget, 0, 0, {}};
}
Control Field(const QString& name, QWidget* widget, const core::ControlRange& range) {
  return Control{name, Control::Kind::Field, widget, range.minimum, range.maximum, {}};
}
// Without `lit` the entry holds an empty function, which has to be tested before it is called.
Control Button(const QString& name, QWidget* widget, std::function<bool()> lit = {}) {
  return Control{name, Control::Kind::Button, widget, 0, 0, std::move(lit)};
}

}  // namespace

std::vector<Control> MasterWindowControls(const mixer::MixerSectionControls& m,
                                          widgets::Button* newButton) {
  namespace master = core::master_window;
  // The field ranges come from the same core::master_window table that MasterMixer checks typed
  // values against, so a change there reaches both.
  return {
      Button(QStringLiteral("New"), newButton),
      Button(QStringLiteral("MasterMute"), m.MasterMute),
      Slider(QStringLiteral("EQLoF"), m.EQLoF),
      Field(QStringLiteral("EQLoE"), m.EQLoE, master::EQLoE),
      Slider(QStringLiteral("EQHiF"), m.EQHiF),
      Field(QStringLiteral("EQHiE"), m.EQHiE, master::EQHiE),
      Slider(QStringLiteral("PanF"), m.PanF),
      Field(QStringLiteral("PanE"), m.PanE, master::PanE),
      Slider(QStringLiteral("VolumeWaveF"), m.VolumeWaveF),
      Field(QStringLiteral("VolumeWaveE"), m.VolumeWaveE, master::VolumeWaveE),
      Slider(QStringLiteral("VolumeSpeakerF"), m.VolumeSpeakerF),
      Field(QStringLiteral("VolumeSpeakerE"), m.VolumeSpeakerE, master::VolumeSpeakerE),
  };
}

std::vector<Control> ModuleWindowControls(module::TModuleForm& form) {
  // PAUSE is in force from a PAUSE that stopped the loop until the next PLAY, PAUSE or LOAD.
  auto paused = std::make_shared<bool>(false);
  // The light functions in the returned list keep this pointer, so they must not be called once
  // the form is gone. The connections below end with the form, which is their context object.
  module::TModuleForm* f = &form;
  // Takes the state the click left behind: a PAUSE that stopped the loop sets the flag, one after
  // which the loop plays clears it. The flag is shared because these handlers outlive this
  // function.
  QObject::connect(form.Pause, &QAbstractButton::clicked, &form,
                   [f, paused] { *paused = !f->Playing; });
  // The clicks reached by a controller's press come through Button::Press, not the signal.
  QObject::connect(form.Play, &QAbstractButton::clicked, &form, [paused] { *paused = false; });
  QObject::connect(form.Load, &QAbstractButton::clicked, &form, [paused] { *paused = false; });
  // Playing is tested as well because a start that does not emit clicked leaves the flag set; a
  // playing loop is then still not shown as paused.
  const auto pausedNow = [f, paused] { return *paused && !f->Playing; };
  namespace controls = core::module_window;
  return {
      Button(QStringLiteral("Load"), form.Load),
      Button(QStringLiteral("Play"), form.Play, [f] { return f->PlayLit(); }),
      Button(QStringLiteral("Pause"), form.Pause,
             [f, pausedNow] { return f->PauseLit(pausedNow()); }),
      Slider(QStringLiteral("VolumeF"), form.VolumeF),
      Slider(QStringLiteral("PitchF"), form.PitchF),
      Slider(QStringLiteral("PanF"), form.PanF),
      Field(QStringLiteral("VolumeE"), form.VolumeE, controls::VolumeE),
      Field(QStringLiteral("PitchE"), form.PitchE, controls::PitchE),
      Field(QStringLiteral("PanE"), form.PanE, controls::PanE),
      Button(QStringLiteral("PitchUP"), form.PitchUP),
      Button(QStringLiteral("PitchDOWN"), form.PitchDOWN),
      Field(QStringLiteral("PitchRE"), form.PitchRE, controls::PitchRE),
      Field(QStringLiteral("StepE"), form.StepE, controls::StepE),
      Field(QStringLiteral("BpmE"), form.BpmE, controls::BpmE),
  };
}

void AttachModuleWindow(MidiControl& midi, module::TModuleForm& form, engine::SampleEngine& engine,
                        const std::string& file) {
  ControlSet* set = midi.AttachModuleWindow(form, ModuleWindowControls(form), file);
  // A waiting launch or stop blinks the bound button's light.
  QPointer<ControlSet> lights(set);
  form.OnBlink = [lights] {
    if (lights != nullptr) lights->SendLights();
  };
  // After LOAD's own handler: the window now plays the file last chosen (a cancelled dialog
  // leaves the name as it was).
  QObject::connect(form.Load, &QAbstractButton::clicked, &form, [&midi, &form, &engine] {
    midi.ModuleWindowFileChanged(form, engine.LastFilePath);
  });
}

void AttachSetRow(MidiControl& midi, QWidget& row, widgets::Button* play, widgets::Button* pause,
                  std::function<bool()> playing, int number) {
  // Only PLAY gets a light function here; PAUSE goes in with an empty one.
  midi.AttachSetRow(row,
                    {Button(QStringLiteral("Play"), play, std::move(playing)),
                     Button(QStringLiteral("Pause"), pause)},
                    number);
}

}  // namespace midi
