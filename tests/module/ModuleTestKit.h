#pragma once

// A module window on a fresh engine with an offline sound device, driven as the user drives it:
// keystrokes into fields, keys on sliders, mouse presses on buttons, answers to the open dialog.
// What reaches the slot's buffer is judged by what the device renders.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/SampleEngine.h"
#include "module/ModuleForm.h"
#include "sound/surface/SoundBuffer.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"
#include "widgets/ErrorBox.h"
#include "widgets/OpenFileDialog.h"

namespace moduletest {

inline constexpr uint32_t DeviceRate = 44100;

// The test tone: a 441 Hz sine at half scale, a whole number of periods per loop.
inline constexpr double ToneHz = 441.0;
inline constexpr double ToneAmplitude = 0.5;

// A 16-bit stereo file whose sample at frame i is i on both channels (frames up to 32767): what
// the device plays then names the position it plays from.
inline std::vector<uint8_t> RampWav(uint32_t frames) {
  std::vector<uint8_t> data;
  data.reserve(frames * 4);
  for (uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) testsupport::PutLe(data, i, 2);
  return testsupport::CanonicalWav({}, data);
}

inline std::vector<uint8_t> ToneWav(uint32_t sampleRate, uint32_t frames) {
  testsupport::WavSpec spec;
  spec.sampleRate = sampleRate;
  return testsupport::CanonicalWav(
      spec, testsupport::SineStereo16(ToneHz, sampleRate, frames, ToneAmplitude));
}

struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
};

class ModuleWindow {
 public:
  ModuleWindow() : engine([] { return sound::SoundDevice::CreateOffline(DeviceRate); }) {
    engine.StartSampleEngine(nullptr);
    form = std::make_unique<module::TModuleForm>(engine);
    form->show();
  }

  ~ModuleWindow() {
    // Destroying the window runs no FormClose: the engine gives everything back itself.
    form.reset();
  }

  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
    return path;
  }

  // LOAD with the dialog answered by path (or cancelled when path is empty).
  void Load(const std::string& path) {
    if (path.empty())
      answers.Cancel();
    else
      answers.Answer(QString::fromStdString(path));
    QTest::mouseClick(form->Load, Qt::LeftButton);
  }

  // A loaded file of the test tone, one second at 44100 Hz (L = 1000 ms) unless told.
  void LoadTone(uint32_t sampleRate = 44100, uint32_t frames = 44100) {
    Load(WriteFile("tone.wav", ToneWav(sampleRate, frames)));
  }
  void LoadRamp(uint32_t frames = 32000) { Load(WriteFile("ramp.wav", RampWav(frames))); }

  sound::SoundBuffer* Buffer() const { return engine.SlotBuffer(form->SlotIndex); }
  void SetLength(int32_t ms) { engine.SampleLengthMs[static_cast<size_t>(form->SlotIndex)] = ms; }

  Rendered Render(uint32_t frames) {
    std::vector<float> interleaved(static_cast<size_t>(frames) * 2, 0.0f);
    engine.SoundDevice->Render(interleaved.data(), frames);
    Rendered out;
    out.left.reserve(frames);
    out.right.reserve(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      out.left.push_back(interleaved[2 * i]);
      out.right.push_back(interleaved[2 * i + 1]);
    }
    return out;
  }

  // Renders past any gain ramp after a change, then a stretch to judge.
  Rendered Settled(uint32_t frames = 16384) {
    Render(4096);
    return Render(frames);
  }

  // The ramp frame that rendered frame k plays (the ramp file's samples are frame numbers).
  static double RampFrame(const std::vector<float>& channel, size_t k) {
    return static_cast<double>(channel[k]) * 32768.0;
  }

  // PLAY on the loaded ramp, and the rate it then plays at, from how fast the played frame rises.
  // Read where the band-limited resampler's taps (16 frames either side) no longer reach across
  // the ramp's loop point, even at the lowest rate.
  double PlayedRate() {
    QTest::mouseClick(form->Play, Qt::LeftButton);
    const Rendered r = Render(9001);
    return (RampFrame(r.left, 9000) - RampFrame(r.left, 8000)) / 1000.0 * DeviceRate;
  }

  // What follows the sound layer's fades (at most 5 ms) of a channel rendered after a change.
  static std::vector<float> AfterFade(const std::vector<float>& channel) {
    const size_t fade = DeviceRate / 200;
    return std::vector<float>(
        channel.begin() + static_cast<std::ptrdiff_t>(std::min(fade, channel.size())),
        channel.end());
  }

  uint32_t BufferRate() const {
    uint32_t rate = 0;
    if (Buffer() != nullptr) Buffer()->GetFrequency(&rate);
    return rate;
  }

  // Keystrokes: replace the whole text (select all, then type), or empty the field.
  static void TypeOver(widgets::EditField* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  static void Type(widgets::EditField* field, const QString& text) {
    field->setFocus();
    field->end(false);
    QTest::keyClicks(field, text);
  }
  static void Empty(widgets::EditField* field) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
  }
  // The user sets a slider: it is put one step off silently, then the key that moves it there.
  static void KeyTo(widgets::TrackBar* slider, int target) {
    const bool fromAbove = target == slider->maximum();
    slider->SetPosition(fromAbove ? target - 1 : target + 1);
    QTest::keyClick(slider, fromAbove ? Qt::Key_Down : Qt::Key_Up);
  }

  testsupport::TempDir dir;
  widgets::ErrorCollector errors;
  widgets::OpenDialogAnswers answers;
  engine::SampleEngine engine;
  std::unique_ptr<module::TModuleForm> form;
};

inline QString Caption(const ModuleWindow& w) {
  return w.form->windowTitle();
}

// Level of a rendered channel relative to the test tone at full level, in dB.
inline double GainDb(const std::vector<float>& channel) {
  const double toneDbfs = 20.0 * std::log10(ToneAmplitude / std::sqrt(2.0));
  return testsupport::RmsDbfs(channel) - toneDbfs;
}

}  // namespace moduletest
