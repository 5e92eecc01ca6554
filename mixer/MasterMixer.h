#pragma once

#include <cstdint>
#include <memory>

namespace widgets {
class TrackBar;
class EditField;
class Gauge;
}  // namespace widgets
namespace mixerdev {
class MixerDevice;
}

namespace mixer {

class MixerAccess;

// The state cells of the mixer sections, as a handler last left them.
struct MasterMixerCells {
  int32_t LeftLevel = 0;
  int32_t RightLevel = 0;
  int32_t LevelMax = 0;
  int32_t BalancePosition = 0;
  int32_t SpeakerLevel = 0;
  int32_t BassValue = 0;
  int32_t TrebleValue = 0;
  int32_t WaveLevel = 0;
  int32_t MuteValue = 0;
  int32_t MeterLeft = 0;
  int32_t MeterRight = 0;
  int32_t ChannelValues0 = 0;
  int32_t ChannelValues1 = 0;
};

// The master window's mixer controls, owned by the window.
struct MasterMixerControls {
  widgets::TrackBar* VolumeSpeakerF = nullptr;
  widgets::EditField* VolumeSpeakerE = nullptr;
  widgets::TrackBar* PanF = nullptr;
  widgets::EditField* PanE = nullptr;
  widgets::TrackBar* EQLoF = nullptr;
  widgets::EditField* EQLoE = nullptr;
  widgets::TrackBar* EQHiF = nullptr;
  widgets::EditField* EQHiE = nullptr;
  widgets::TrackBar* VolumeWaveF = nullptr;
  widgets::EditField* VolumeWaveE = nullptr;
  widgets::EditField* MeterLE = nullptr;
  widgets::EditField* MeterRE = nullptr;
  widgets::Gauge* MeterLG = nullptr;
  widgets::Gauge* MeterRG = nullptr;
};

// The master window's mixer sections: the mixer access records and state, and the handlers the
// window binds to its controls. The application creates one; tests make a fresh one.
class MasterMixer {
 public:
  // device: the mixer device, or null when the system has none. appActive: the shell's flag.
  MasterMixer(mixerdev::MixerDevice* device, const int32_t& appActive);
  ~MasterMixer();
  MasterMixer(const MasterMixer&) = delete;
  MasterMixer& operator=(const MasterMixer&) = delete;

  void Bind(const MasterMixerControls& controls);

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

  // What the handlers left behind, for tests and diagnostics.
  MasterMixerCells Cells() const;
  const MixerAccess& Access() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mixer
