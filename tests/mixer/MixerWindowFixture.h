#pragma once

// The program's master window, made as the program makes it, over a mixer device the test holds:
// the mixer tests drive the window the user sees, bound by the master mixer itself.

#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/Larkspin.h"
#include "app/MasterForm.h"
#include "card/MixerDevice.h"
#include "mixer/MasterMixer.h"
#include "sound/surface/SoundDevice.h"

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

// The program's output as the mixer sees it: a level, and the peaks the test sets (none at first).
class FakeOutput : public sound::OutputTap {
 public:
  void SetOutputLevel(uint16_t level) override { level_ = level; }
  uint16_t OutputLevel() const override { return level_; }
  void TakePeak(int32_t* left, int32_t* right) override {
    *left = left_;
    *right = right_;
  }
  void SetPeak(int32_t left, int32_t right) {
    left_ = left;
    right_ = right;
  }

 private:
  std::atomic<uint16_t> level_{65535};
  std::atomic<int32_t> left_{0};
  std::atomic<int32_t> right_{0};
};

// Hands the application a mixer device that the test keeps: every call goes through to it, and
// its change notices come back through this one.
class BorrowedMixerDevice : public card::MixerDevice {
 public:
  explicit BorrowedMixerDevice(card::MixerDevice& device) : device_(device) {
    device_.OnControlChange = [this](uint32_t controlId) {
      if (OnControlChange) OnControlChange(controlId);
    };
  }
  ~BorrowedMixerDevice() override { device_.OnControlChange = nullptr; }

  bool Open() override { return device_.Open(); }
  void Close() override { device_.Close(); }
  bool FindLine(uint32_t componentType, card::LineInfo* line) override {
    return device_.FindLine(componentType, line);
  }
  bool FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) override {
    return device_.FindControl(lineId, controlType, controlId);
  }
  bool ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) override {
    return device_.ReadValues(controlId, channels, values);
  }
  bool WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) override {
    return device_.WriteValues(controlId, channels, values);
  }

 private:
  card::MixerDevice& device_;
};

// The application with its master window over the given mixer device (null: the system has none)
// and an offline sound device. Create() makes it: the window's creation opens the mixer and reads
// it in. The window is not shown, so the program stays inactive until the test activates it.
struct MixerWindow {
  explicit MixerWindow(card::MixerDevice* device) : device_(device) {}

  // Says whether the window's creation opened a mixer.
  bool Create() {
    shell = std::make_unique<app::Larkspin>(
        [] { return sound::SoundDevice::CreateOffline(44100); },
        [this](sound::OutputTap*) -> std::unique_ptr<card::MixerDevice> {
          if (device_ == nullptr) return nullptr;
          return std::make_unique<BorrowedMixerDevice>(*device_);
        });
    form = shell->MasterForm;
    // The tests tick the meter themselves, so that a device's call log holds only what they did.
    form->MeterT->Stop();
    return shell->MixerDevice() != nullptr;
  }

  // The program becomes (or stops being) the active application.
  void Activate() { shell->AppActivate(); }
  void Deactivate() { shell->AppDeactivate(); }
  // One tick of the window's meter timer.
  void Tick() { form->MeterT->OnTimer(); }
  mixer::MasterMixer& Mixer() { return *shell->Mixer(); }

  std::unique_ptr<app::Larkspin> shell;
  app::TMasterForm* form = nullptr;

 private:
  card::MixerDevice* device_;
};

}  // namespace mixertest
