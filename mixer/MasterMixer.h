#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace widgets {
class Button;
class EditField;
class Gauge;
class Timer;
class TrackBar;
}  // namespace widgets
namespace card {
class MixerDevice;
}

namespace mixer {

class MixerAccess;

// The master window's mixer controls: declared here once, laid out by the window (which is made
// of them and the rest of its components), and bound to their handlers by the master mixer.
struct MixerSectionControls {
  // EQ section.
  widgets::Button* MasterMute = nullptr;
  widgets::EditField* EQLoE = nullptr;
  widgets::TrackBar* EQLoF = nullptr;
  widgets::EditField* EQHiE = nullptr;
  widgets::TrackBar* EQHiF = nullptr;
  // Meter section.
  widgets::EditField* PanE = nullptr;
  widgets::TrackBar* PanF = nullptr;
  widgets::EditField* MeterLE = nullptr;
  widgets::Gauge* MeterLG = nullptr;
  widgets::EditField* MeterRE = nullptr;
  widgets::Gauge* MeterRG = nullptr;
  widgets::Timer* MeterT = nullptr;
  // Volume section.
  widgets::EditField* VolumeWaveE = nullptr;
  widgets::TrackBar* VolumeWaveF = nullptr;
  widgets::EditField* VolumeSpeakerE = nullptr;
  widgets::TrackBar* VolumeSpeakerF = nullptr;
};

// The master window's mixer sections: the mixer access records and state, and a handler for each
// event of the sections' controls. Making one binds every control's event to its handler; the
// controls then run the handlers, and go on running them, for as long as they exist, so the
// mixer must outlive the window's events (the application destroys the window first).
class MasterMixer {
 public:
  // device: the mixer device, or null when the system has none. controls: the window's, laid out.
  // programActive: whether the program is the active application now.
  MasterMixer(card::MixerDevice* device, const MixerSectionControls& controls,
              std::function<bool()> programActive);
  ~MasterMixer();
  MasterMixer(const MasterMixer&) = delete;
  MasterMixer& operator=(const MasterMixer&) = delete;

  // Start-up, in this order: OpenMixer (false when there is no mixer device: the rest of start-up
  // is skipped), the speaker read, then the bass, treble and wave-out reads. OpenMixer also
  // directs the device's change notices to MixerControlChange; CloseMixer ends them.
  bool OpenMixer();
  void StartupSpeakerRead();
  void StartupToneAndWaveReads();
  void CloseMixer();

  void VolumeSpeakerFChange();
  void VolumeSpeakerEChange();
  void PanFChange();
  void PanEChange();
  void EQLoFChange();
  void EQLoEChange();
  void EQHiFChange();
  void EQHiEChange();
  void VolumeWaveFChange();
  void VolumeWaveEChange();
  void MasterMuteKeyDown(int key);
  void MasterMuteKeyUp(int key);
  void MasterMuteKeyPress(char32_t character);
  void MasterMuteMouseDown();
  void MasterMuteMouseUp();
  void MeterTTimer();
  // Acts only while the program is not active. A notified speaker level also becomes the level
  // the balance slider works from, so that a later balance change keeps the level shown.
  void MixerControlChange(uint32_t controlId);

  // Puts a left and a right speaker value on the speaker and balance controls.
  void ShowSpeakerLevels(int32_t left, int32_t right);

 private:
  void BindHandlers();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mixer
