/*
 * Keeps the master window's sliders, fields, mute button and meters in step with the sound card's
 * mixer. Widget handlers update the partner widget and write through MixerAccess; the startup
 * reads and change notifications carry values the other way. A lookup leaves the found line and
 * control in the shared `access`, and the next read or write uses them, so the right lookup must
 * come just before it. StartupSpeakerRead has to run before StartupToneAndWaveReads, which uses
 * the speaker line it found. For speaker level and balance, programActive picks the direction:
 * handlers write while it holds, notifications are taken while it does not.
 */
#include "mixer/MasterMixer.h"

#include <QString>
#include <algorithm>
#include <optional>
#include <utility>

#include "card/MixerDevice.h"
#include "core/ControlRanges.h"
#include "mixer/MixerAccess.h"
#include "mixer/MixerRules.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Form.h"
#include "widgets/Gauge.h"
#include "widgets/TrackBar.h"

namespace mixer {

using card::MIXERCONTROL_CONTROLTYPE_BASS;
using card::MIXERCONTROL_CONTROLTYPE_MUTE;
using card::MIXERCONTROL_CONTROLTYPE_PEAKMETER;
using card::MIXERCONTROL_CONTROLTYPE_TREBLE;
using card::MIXERCONTROL_CONTROLTYPE_VOLUME;
using card::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
using card::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;

namespace {
constexpr int kSpaceKey = 32;
namespace controls = core::master_window;
}  // namespace

struct MasterMixer::State {
  State(card::MixerDevice* device, const MixerSectionControls& controls,
        std::function<bool()> active)
      : access(device), c(controls), programActive(std::move(active)) {}

  MixerAccess access;
  // A reference, not a copy: the controls structure must outlive the mixer object.
  const MixerSectionControls& c;
  const std::function<bool()> programActive;

  int32_t LeftLevel = 0;
  int32_t RightLevel = 0;
  // The louder channel at the last mixer read or volume change. Balance moves work from it and
  // leave it alone, so the quieter side can be brought back to full level.
  int32_t LevelMax = 0;
  int32_t BalancePosition = 0;
  int32_t SpeakerLevel = 0;
  int32_t MeterLeft = 0;
  int32_t MeterRight = 0;

  // The bass and treble sections differ only in these.
  struct Tone {
    widgets::TrackBar* slider = nullptr;
    widgets::EditField* field = nullptr;
    core::ControlRange fieldRange;
    // Points into `access`, so a tone value read or written goes straight to the place where it is
    // kept.
    int32_t* cell = nullptr;
    uint32_t controlType = 0;
  };
  Tone Bass() {
    return {c.EQLoF, c.EQLoE, controls::EQLoE, &access.BassValue, MIXERCONTROL_CONTROLTYPE_BASS};
  }
  Tone Treble() {
    return {c.EQHiF, c.EQHiE, controls::EQHiE, &access.TrebleValue,
            MIXERCONTROL_CONTROLTYPE_TREBLE};
  }

  // Entries 0 and 1 of the speaker buffer, taken into the rules' range.
  void ClampChannelEntries() {
    access.ChannelValues[0] = ClampLevel(access.ChannelValues[0]);
    access.ChannelValues[1] = ClampLevel(access.ChannelValues[1]);
  }
  void TakeLevels() {
    LeftLevel = access.ChannelValues[0];
    RightLevel = access.ChannelValues[1];
  }
  void WriteSpeakerVolume() {
    // The line and control are looked up again because other handlers, such as the meter's timer,
    // leave a different control selected.
    access.FindMixerLine(access.SpeakerLine, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    access.FindLineControl(access.SpeakerLine, MIXERCONTROL_CONTROLTYPE_VOLUME);
    // The handlers change entries 0 and 1 only. On a line with more channels, the others go out as
    // they stand in the buffer.
    access.WriteControlValues(access.SpeakerLine.cChannels, access.ChannelValues);
  }
  // The two volume handlers' last steps: the pair written, and the level the balance works from.
  void WriteSpeakerLevel(const ChannelPair& pair) {
    access.ChannelValues[0] = pair.left;
    access.ChannelValues[1] = pair.right;
    WriteSpeakerVolume();
    LevelMax = std::max(access.ChannelValues[0], access.ChannelValues[1]);
    TakeLevels();
  }

  void ToneSliderChange(const Tone& tone) {
    // The tone slider runs opposite to its field: position -30 shows as 30. Widening to 64 bits
    // first keeps the negation from overflowing.
    tone.field->SetNumber(-static_cast<int64_t>(tone.slider->Position()));
    access.FindLineControl(access.SpeakerLine, tone.controlType);
    *tone.cell = ToneValueFromSlider(tone.slider->Position());
    access.WriteControlValues(1, tone.cell);
  }

  void ToneFieldChange(const Tone& tone) {
    const std::optional<int32_t> corrected = tone.field->ValueInRange(tone.fieldRange);
    // Without a usable number, the slider and the mixer keep their values.
    if (!corrected) return;
    const int32_t value = *corrected;
    // The inverse of the slider's handler: a field value of 30 puts the slider at -30.
    tone.slider->SetPosition(-static_cast<int64_t>(value));
    access.FindLineControl(access.SpeakerLine, tone.controlType);
    *tone.cell = ToneValueFromField(value);
    access.WriteControlValues(1, tone.cell);
  }

  void ToneReadBack(const Tone& tone) {
    tone.slider->SetPosition(ToneSliderPosition(*tone.cell));
    tone.field->SetNumber(ToneFieldValue(*tone.cell));
  }

  // Reads a tone control of the speakers line, as SpeakerLine stands, into its cell.
  void ReadTone(const Tone& tone) {
    // Reads whichever control was found last, so the caller must have looked up this tone's
    // control just before. The value is clamped before it is turned into a slider position and a
    // field number.
    access.ReadControlValues(1, tone.cell);
    *tone.cell = ClampLevel(*tone.cell);
    ToneReadBack(tone);
  }

  void FindWaveVolume() {
    // The line comes first, because the control is then searched for on that line.
    access.FindMixerLine(access.WaveLine, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT);
    access.FindLineControl(access.WaveLine, MIXERCONTROL_CONTROLTYPE_VOLUME);
  }
  void ReadWaveLevel() {
    access.ReadControlValues(1, &access.WaveLevel);
    access.WaveLevel = ClampLevel(access.WaveLevel);
    c.VolumeWaveF->SetPosition(WaveSliderPosition(access.WaveLevel));
    c.VolumeWaveE->SetNumber(access.WaveLevel);
  }

  void WriteMute() {
    access.FindMixerLine(access.SpeakerLine, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    access.FindLineControl(access.SpeakerLine, MIXERCONTROL_CONTROLTYPE_MUTE);
    access.WriteControlValues(1, &access.MuteValue);
  }
};

MasterMixer::MasterMixer(card::MixerDevice* device, const MixerSectionControls& controls,
                         std::function<bool()> programActive)
    : state_(std::make_unique<State>(device, controls, std::move(programActive))) {
  BindHandlers();
}

// Defined here, where State is complete; the unique_ptr needs the full type to delete it.
MasterMixer::~MasterMixer() = default;

// The handlers hold `this`, and the destructor does not take them back, so the widgets must not
// fire them after this object is gone.
void MasterMixer::BindHandlers() {
  const MixerSectionControls& c = state_->c;
  c.VolumeSpeakerF->OnChange = [this] { VolumeSpeakerFChange(); };
  c.VolumeSpeakerE->OnChange = [this] { VolumeSpeakerEChange(); };
  c.PanF->OnChange = [this] { PanFChange(); };
  c.PanE->OnChange = [this] { PanEChange(); };
  c.EQLoF->OnChange = [this] { EQLoFChange(); };
  c.EQLoE->OnChange = [this] { EQLoEChange(); };
  c.EQHiF->OnChange = [this] { EQHiFChange(); };
  c.EQHiE->OnChange = [this] { EQHiEChange(); };
  c.VolumeWaveF->OnChange = [this] { VolumeWaveFChange(); };
  c.VolumeWaveE->OnChange = [this] { VolumeWaveEChange(); };
  c.MasterMute->OnKeyDown = [this](int key) { MasterMuteKeyDown(key); };
  c.MasterMute->OnKeyUp = [this](int key) { MasterMuteKeyUp(key); };
  c.MasterMute->OnKeyPress = [this](char32_t character) { MasterMuteKeyPress(character); };
  c.MasterMute->OnMouseDown = [this] { MasterMuteMouseDown(); };
  c.MasterMute->OnMouseUp = [this] { MasterMuteMouseUp(); };
  c.MeterT->OnTimer = [this] { MeterTTimer(); };
}

bool MasterMixer::OpenMixer() {
  // The mixer reports a change by the control's id alone; MixerControlChange finds out which
  // control that is.
  return state_->access.OpenMixer([this](uint32_t controlId) { MixerControlChange(controlId); });
}

void MasterMixer::CloseMixer() {
  state_->access.CloseMixer();
}

// ---- Speaker level and balance -------------------------------------------------------------

void MasterMixer::ShowSpeakerLevels(int32_t left, int32_t right) {
  State& s = *state_;
  left = ClampLevel(left);
  right = ClampLevel(right);
  const SpeakerView view = ReadBackRule(left, right);
  if (left == right) {
    // Equal channels normally mean a centred balance, but the rule can decline to say so. The
    // balance slider and field then stay where they were.
    if (view.setsBalance) {
      s.c.PanF->SetPosition(0);
      s.c.PanE->SetText(QStringLiteral("0"));
    }
    s.c.VolumeSpeakerF->SetPosition(view.volumePosition);
    s.c.VolumeSpeakerE->SetNumber(view.level);
    return;
  }
  s.c.VolumeSpeakerF->SetPosition(view.volumePosition);
  s.c.VolumeSpeakerE->SetNumber(view.level);
  s.c.PanF->SetPosition(view.balancePosition);
  // Takes the number back from the slider, so the field shows the position the slider actually
  // accepted.
  s.c.PanE->SetNumber(s.c.PanF->Position());
}

void MasterMixer::StartupSpeakerRead() {
  State& s = *state_;
  s.access.FindMixerLine(s.access.SpeakerLine, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  s.access.FindLineControl(s.access.SpeakerLine, MIXERCONTROL_CONTROLTYPE_VOLUME);
  // A mixer without a speaker volume (only the program's own output) leaves the speaker
  // controls at their designed values, as the tone and wave reads do.
  if (!s.access.MixerControl.found) return;
  s.access.ReadControlValues(s.access.SpeakerLine.cChannels, s.access.ChannelValues);
  s.ClampChannelEntries();
  // Set here so that a balance move made before any volume change already has a level to work
  // from.
  s.LevelMax = std::max(s.access.ChannelValues[0], s.access.ChannelValues[1]);
  s.TakeLevels();
  ShowSpeakerLevels(s.LeftLevel, s.RightLevel);
}

void MasterMixer::VolumeSpeakerFChange() {
  State& s = *state_;
  // While the program is not active, a slider moved by a read-back must not write to the mixer
  // again.
  if (!s.programActive()) return;
  // The slider is upside down: position 0 is the full level 65535, and position 15535 gives 50000.
  s.c.VolumeSpeakerE->SetNumber(65535 - s.c.VolumeSpeakerF->Position());
  s.SpeakerLevel = 65535 - s.c.VolumeSpeakerF->Position();
  s.BalancePosition = s.c.PanF->Position();
  const ChannelPair pair = SliderRule(s.SpeakerLevel, s.BalancePosition);
  s.WriteSpeakerLevel(pair);
}

void MasterMixer::VolumeSpeakerEChange() {
  State& s = *state_;
  if (!s.programActive()) return;
  const std::optional<int32_t> corrected =
      s.c.VolumeSpeakerE->ValueInRange(controls::VolumeSpeakerE);
  if (!corrected) return;
  const int32_t value = *corrected;
  // The same reversal the other way: 50000 typed puts the slider at 15535.
  s.c.VolumeSpeakerF->SetPosition(65535 - value);
  // The balance is read from its slider, so a volume change keeps the left and right proportion
  // the window shows.
  s.BalancePosition = s.c.PanF->Position();
  const ChannelPair pair = FieldRule(value, s.BalancePosition);
  s.WriteSpeakerLevel(pair);
}

void MasterMixer::PanFChange() {
  State& s = *state_;
  if (!s.programActive()) return;
  s.c.PanE->SetNumber(s.c.PanF->Position());
  const int32_t p = s.c.PanF->Position();
  int32_t* values = s.access.ChannelValues;
  if (p == 0) {
    // An equal pair is already centred, so there is nothing to write.
    if (values[0] == values[1]) return;
    // Centring raises the quieter side to the louder one. With 40000 and 10000, both become 40000.
    const int32_t louder = std::max(values[0], values[1]);
    values[0] = louder;
    values[1] = louder;
  } else if (p < 0) {
    // Left of centre, the left channel gets the full level and the right the reduced one; the
    // other branch mirrors this. Starting from LevelMax rather than the current pair keeps
    // repeated moves from wearing the volume down: with LevelMax at 40000, the louder side is
    // 40000 after every move.
    values[0] = s.LevelMax;
    values[1] = FieldRule(s.LevelMax, p).right;
  } else {
    values[1] = s.LevelMax;
    values[0] = FieldRule(s.LevelMax, p).left;
  }
  s.WriteSpeakerVolume();
  s.TakeLevels();
  s.BalancePosition = s.c.PanF->Position();
}

void MasterMixer::PanEChange() {
  State& s = *state_;
  if (!s.programActive()) return;
  const std::optional<int32_t> value = s.c.PanE->ValueInRange(controls::PanE);
  if (!value) return;
  // Nothing is written here. The slider is moved, and the mixer write is in PanFChange, the
  // slider's handler.
  s.c.PanF->SetPosition(*value);
}

// ---- Tone, wave level, mute and meter --------------------------------------------------------

void MasterMixer::StartupToneAndWaveReads() {
  State& s = *state_;
  // A control the mixer does not have is not read, so its slider and field keep their
  // designed values rather than showing a value that was never read.
  s.access.FindLineControl(s.access.SpeakerLine, MIXERCONTROL_CONTROLTYPE_BASS);
  // ReadTone uses the control just looked up, so the lookup, the test and the read must stay in
  // this order for each tone.
  if (s.access.MixerControl.found) s.ReadTone(s.Bass());
  s.access.FindLineControl(s.access.SpeakerLine, MIXERCONTROL_CONTROLTYPE_TREBLE);
  if (s.access.MixerControl.found) s.ReadTone(s.Treble());
  s.FindWaveVolume();
  if (s.access.MixerControl.found) s.ReadWaveLevel();
}

void MasterMixer::EQLoFChange() {
  state_->ToneSliderChange(state_->Bass());
}
void MasterMixer::EQLoEChange() {
  state_->ToneFieldChange(state_->Bass());
}
void MasterMixer::EQHiFChange() {
  state_->ToneSliderChange(state_->Treble());
}
void MasterMixer::EQHiEChange() {
  state_->ToneFieldChange(state_->Treble());
}

void MasterMixer::VolumeWaveFChange() {
  State& s = *state_;
  s.c.VolumeWaveE->SetNumber(WaveValueFromSlider(s.c.VolumeWaveF->Position()));
  // Selects the wave volume before the write; otherwise the value would go to the control found
  // last, for example the peak meter the timer reads.
  s.FindWaveVolume();
  s.access.WaveLevel = WaveValueFromSlider(s.c.VolumeWaveF->Position());
  s.access.WriteControlValues(1, &s.access.WaveLevel);
}

void MasterMixer::VolumeWaveEChange() {
  State& s = *state_;
  const std::optional<int32_t> corrected = s.c.VolumeWaveE->ValueInRange(controls::VolumeWaveE);
  if (!corrected) return;
  const int32_t value = *corrected;
  // Puts the slider where the accepted number belongs, using the same conversion as a read from
  // the mixer, so both ways show one position for one level.
  s.c.VolumeWaveF->SetPosition(WaveSliderPosition(value));
  s.FindWaveVolume();
  s.access.WaveLevel = value;
  s.access.WriteControlValues(1, &s.access.WaveLevel);
}

// Pressing the button lets the speakers sound (mute 0); releasing it mutes them (mute 1).
void MasterMixer::MasterMuteKeyDown(int key) {
  // Another key leaves the mute value as it is, and that unchanged value is written again.
  if (key == kSpaceKey) state_->access.MuteValue = 0;
  state_->WriteMute();
}

void MasterMixer::MasterMuteKeyUp(int key) {
  if (key == kSpaceKey) state_->access.MuteValue = 1;
  state_->WriteMute();
}

void MasterMixer::MasterMuteKeyPress(char32_t character) {
  // The space character is left out because the key-down and key-up handlers set the value for it.
  // If it were handled here too, a repeat could not change the result, but the rule would live in
  // two places.
  if (character != U' ') state_->access.MuteValue = 0;
  state_->WriteMute();
}

void MasterMixer::MasterMuteMouseDown() {
  state_->access.MuteValue = 0;
  state_->WriteMute();
}

void MasterMixer::MasterMuteMouseUp() {
  state_->access.MuteValue = 1;
  state_->WriteMute();
}

void MasterMixer::MeterTTimer() {
  State& s = *state_;
  // The timer looks up the wave line's peak meter on every tick, which changes the selected
  // control for whatever runs next. That is why the other handlers do their own lookup first.
  s.access.FindMixerLine(s.access.WaveLine, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT);
  s.access.FindLineControl(s.access.WaveLine, MIXERCONTROL_CONTROLTYPE_PEAKMETER);
  s.access.ReadControlValues(s.access.WaveLine.cChannels, s.access.MeterValues);
  // The raw readings are turned into magnitudes once, so the gauge and the number beside it show
  // the same value.
  s.MeterLeft = PeakMagnitude(s.access.MeterValues[0]);
  s.MeterRight = PeakMagnitude(s.access.MeterValues[1]);
  s.c.MeterLG->SetProgress(s.MeterLeft);
  s.c.MeterRG->SetProgress(s.MeterRight);
  s.c.MeterLE->SetNumber(s.MeterLeft);
  s.c.MeterRE->SetNumber(s.MeterRight);
}

// ---- Change notifications --------------------------------------------------------------------

void MasterMixer::MixerControlChange(uint32_t controlId) {
  State& s = *state_;
  // While the program is active its own handlers set the speaker level, so reports that come back
  // from those writes do not move the widgets under the user's hand.
  if (s.programActive()) return;
  MixerAccess& a = s.access;

  a.FindMixerLine(a.SpeakerLine, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  a.FindLineControl(a.SpeakerLine, MIXERCONTROL_CONTROLTYPE_VOLUME);
  // The id is compared with one control at a time, each time against the one just looked up. A
  // lookup moved away from its comparison would test the wrong control.
  if (a.MatchesFoundControl(controlId)) {
    a.ReadControlValues(a.SpeakerLine.cChannels, a.ChannelValues);
    s.ClampChannelEntries();
    s.TakeLevels();
    // The balance slider then works from the level the window shows.
    s.LevelMax = std::max(s.LeftLevel, s.RightLevel);
    ShowSpeakerLevels(s.LeftLevel, s.RightLevel);
  }

  a.FindLineControl(a.SpeakerLine, MIXERCONTROL_CONTROLTYPE_BASS);
  if (a.MatchesFoundControl(controlId)) s.ReadTone(s.Bass());

  a.FindLineControl(a.SpeakerLine, MIXERCONTROL_CONTROLTYPE_TREBLE);
  if (a.MatchesFoundControl(controlId)) s.ReadTone(s.Treble());

  // The wave volume sits on another line, so it is looked up with its own line after the three
  // speaker controls.
  s.FindWaveVolume();
  if (a.MatchesFoundControl(controlId)) s.ReadWaveLevel();
}

}  // namespace mixer
