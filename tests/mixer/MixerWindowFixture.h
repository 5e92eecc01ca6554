#pragma once

// The master window's mixer controls, made and bound the way the master window lays them out, for
// driving MasterMixer through real widgets.

#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "mixer/MasterMixer.h"
#include "widgets/Button.h"
#include "widgets/EditField.h"
#include "widgets/Gauge.h"
#include "widgets/TrackBar.h"

namespace mixertest {

// Spins the Qt event loop until the condition holds or the time is up; says whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QTest::qWait(5);
  }
  return true;
}

struct MixerWindow {
  explicit MixerWindow(mixerdev::MixerDevice* device) {
    using widgets::EditField;
    using widgets::TrackBar;
    window.setFixedSize(340, 250);
    // EQ section.
    EQLoE = Field("0", 6, 11, 44);
    EQHiE = Field("0", 6, 62, 44);
    EQLoF = new TrackBar(Qt::Vertical, -32768, 32767, 0, 3276, &window);
    EQLoF->setGeometry(12, 68, 45, 133);
    EQHiF = new TrackBar(Qt::Vertical, -32768, 32767, 0, 3276, &window);
    EQHiF->setGeometry(62, 68, 45, 133);
    MasterMute = new widgets::Button("MUTE", &window);
    MasterMute->setGeometry(62, 207, 40, 25);
    // Meter section.
    MeterLE = Field("0", 0, 125, 44);
    MeterRE = Field("0", 0, 172, 44);
    MeterLG = new widgets::Gauge(0, 32768, &window);
    MeterLG->setGeometry(146, 74, 15, 105);
    MeterRG = new widgets::Gauge(0, 32768, &window);
    MeterRG->setGeometry(178, 74, 15, 105);
    PanF = new TrackBar(Qt::Horizontal, -65535, 65535, 0, 6554, &window);
    PanF->setGeometry(120, 182, 99, 45);
    PanE = Field("0", 5, 161, 222);
    // Volume section.
    VolumeWaveE = Field("65535", 5, 234, 44);
    VolumeSpeakerE = Field("65535", 5, 285, 44);
    VolumeWaveF = new TrackBar(Qt::Vertical, 0, 65535, 0, 3276, &window);
    VolumeWaveF->setGeometry(232, 68, 45, 169);
    VolumeSpeakerF = new TrackBar(Qt::Vertical, 0, 65535, 0, 3276, &window);
    VolumeSpeakerF->setGeometry(282, 68, 45, 169);

    mixer = std::make_unique<mixer::MasterMixer>(device, appActive);
    mixer::MasterMixerControls controls;
    controls.VolumeSpeakerF = VolumeSpeakerF;
    controls.VolumeSpeakerE = VolumeSpeakerE;
    controls.PanF = PanF;
    controls.PanE = PanE;
    controls.EQLoF = EQLoF;
    controls.EQLoE = EQLoE;
    controls.EQHiF = EQHiF;
    controls.EQHiE = EQHiE;
    controls.VolumeWaveF = VolumeWaveF;
    controls.VolumeWaveE = VolumeWaveE;
    controls.MeterLE = MeterLE;
    controls.MeterRE = MeterRE;
    controls.MeterLG = MeterLG;
    controls.MeterRG = MeterRG;
    mixer->Bind(controls);

    mixer::MasterMixer* m = mixer.get();
    VolumeSpeakerF->OnChange = [m] { m->VolumeSpeakerFChange(); };
    VolumeSpeakerE->OnChange = [m] { m->VolumeSpeakerEChange(); };
    PanF->OnChange = [m] { m->PanFChange(); };
    PanE->OnChange = [m] { m->PanEChange(); };
    EQLoF->OnChange = [m] { m->EQLoFChange(); };
    EQLoE->OnChange = [m] { m->EQLoEChange(); };
    EQHiF->OnChange = [m] { m->EQHiFChange(); };
    EQHiE->OnChange = [m] { m->EQHiEChange(); };
    VolumeWaveF->OnChange = [m] { m->VolumeWaveFChange(); };
    VolumeWaveE->OnChange = [m] { m->VolumeWaveEChange(); };
    MasterMute->OnKeyDown = [m](int key) { m->MasterMuteKeyDown(key); };
    MasterMute->OnKeyUp = [m](int key) { m->MasterMuteKeyUp(key); };
    MasterMute->OnKeyPress = [m](char32_t c) { m->MasterMuteKeyPress(c); };
    MasterMute->OnMouseDown = [m] { m->MasterMuteMouseDown(); };
    MasterMute->OnMouseUp = [m] { m->MasterMuteMouseUp(); };
    window.show();
  }

  // The window's creation: open the mixer, and when there is one, the start-up reads.
  bool Create() {
    if (!mixer->OpenMixer()) return false;
    mixer->StartupSpeakerRead();
    mixer->StartupToneAndWaveReads();
    return true;
  }

  ~MixerWindow() { mixer->CloseMixer(); }

  widgets::EditField* Field(const char* text, int typingLimit, int x, int y) {
    auto* field = new widgets::EditField(text, &window);
    field->SetTypingLimit(typingLimit);
    field->setGeometry(x, y, 42, 20);
    return field;
  }

  int32_t appActive = 0;
  QWidget window;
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
  widgets::Button* MasterMute = nullptr;
  std::unique_ptr<mixer::MasterMixer> mixer;
};

}  // namespace mixertest
