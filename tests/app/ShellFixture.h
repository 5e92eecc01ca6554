#pragma once

// A fresh application object for each test: an offline sound device, and an in-process mixer
// device (or none), with the error box and the open-file dialog answered by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Larkspin.h"
#include "app/MasterForm.h"
#include "module/ModuleForm.h"
#include "module/SampleLoads.h"
#include "sound/surface/SoundDevice.h"
#include "tests/support/InProcessMixerDevice.h"
#include "tests/support/WavWriter.h"
#include "widgets/ErrorBox.h"
#include "widgets/OpenFileDialog.h"

namespace apptest {

// Lines and controls of the in-process mixer: a stereo speakers line with volume, mute, bass and
// treble, and a stereo wave-out line with a volume and a peak meter.
inline constexpr uint32_t SpeakerLineId = 1;
inline constexpr uint32_t WaveLineId = 2;
inline constexpr uint32_t SpeakerVolumeId = 10;
inline constexpr uint32_t SpeakerMuteId = 11;
inline constexpr uint32_t BassId = 12;
inline constexpr uint32_t TrebleId = 13;
inline constexpr uint32_t WaveVolumeId = 20;
inline constexpr uint32_t WaveMeterId = 21;

// An in-process mixer device that also notes its close in a log shared with the sound device.
class LoggingMixerDevice : public testsupport::InProcessMixerDevice {
 public:
  explicit LoggingMixerDevice(std::vector<std::string>* log) : log_(log) {}
  void Close() override {
    if (log_ != nullptr) log_->push_back("mixer closed");
    InProcessMixerDevice::Close();
  }

 private:
  std::vector<std::string>* log_;
};

inline std::unique_ptr<LoggingMixerDevice> MakeMixerDevice(std::vector<std::string>* log) {
  using namespace card;
  auto device = std::make_unique<LoggingMixerDevice>(log);
  device->AddLine(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, SpeakerLineId, 2);
  device->AddControl(SpeakerLineId, MIXERCONTROL_CONTROLTYPE_VOLUME, SpeakerVolumeId);
  device->AddControl(SpeakerLineId, MIXERCONTROL_CONTROLTYPE_MUTE, SpeakerMuteId);
  device->AddControl(SpeakerLineId, MIXERCONTROL_CONTROLTYPE_BASS, BassId);
  device->AddControl(SpeakerLineId, MIXERCONTROL_CONTROLTYPE_TREBLE, TrebleId);
  device->AddLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, WaveLineId, 2);
  device->AddControl(WaveLineId, MIXERCONTROL_CONTROLTYPE_VOLUME, WaveVolumeId);
  device->AddControl(WaveLineId, MIXERCONTROL_CONTROLTYPE_PEAKMETER, WaveMeterId);
  device->SetValuesQuietly(SpeakerVolumeId, {30000, 20000});
  device->SetValuesQuietly(BassId, {40000});
  device->SetValuesQuietly(TrebleId, {0});
  device->SetValuesQuietly(WaveVolumeId, {50000});
  return device;
}

enum class Mixer { None, InProcess };

// Runs what the event loop has queued, posted deletions included.
inline void RunPendingEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { RunPendingEvents(); }

  // Start-up: the application object with its master window and the hidden module window.
  void Start(Mixer mixer) {
    app::Larkspin::MixerDeviceFactory makeMixer;
    if (mixer == Mixer::InProcess) {
      makeMixer = [this](sound::OutputTap*) -> std::unique_ptr<card::MixerDevice> {
        auto device = MakeMixerDevice(&log_);
        mixerDevice_ = device.get();
        return device;
      };
    } else {
      makeMixer = [](sound::OutputTap*) { return std::unique_ptr<card::MixerDevice>(); };
    }
    shell_ = std::make_unique<app::Larkspin>(
        [] { return sound::SoundDevice::CreateOffline(44100); }, std::move(makeMixer));
    // Each opening ends before the call that asked for it returns, whatever the build's speed: a
    // sample's filtered copies take a sanitizer build longer than the program's own in-place wait.
    // The tests of loads that go through the event loop set their own.
    shell_->Loads().SetInPlaceWait(std::chrono::seconds(20));
  }

  void TearDown() override {
    shell_.reset();
    RunPendingEvents();
  }

  app::TMasterForm& Master() { return *shell_->MasterForm; }

  // Writes a 16-bit stereo 44100 Hz sine of the given number of frames.
  std::string WriteWav(const std::string& name, uint32_t frames = 4410) {
    std::string path = files_.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(
        path, testsupport::CanonicalWav({}, testsupport::SineStereo16(440, 44100, frames, 0.5))));
    return path;
  }

  // Presses NEW with the dialog answering the path (or cancelling, for an empty path).
  void PressNew(const std::string& path) {
    widgets::OpenDialogAnswers answers;
    if (path.empty()) {
      answers.Cancel();
    } else {
      answers.Answer(QString::fromStdString(path));
    }
    QTest::mouseClick(Master().New, Qt::LeftButton);
    RunPendingEvents();
  }

  // Drags the urls over the widget and, when it takes them, drops them there. Returns whether the
  // widget took the drag.
  static bool DropOn(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(target, &drop);
    RunPendingEvents();
    return drop.isAccepted();
  }

  static QUrl FileUrl(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path));
  }

  std::vector<std::string> log_;
  LoggingMixerDevice* mixerDevice_ = nullptr;
  widgets::ErrorCollector errors_;
  testsupport::TempDir files_;
  std::unique_ptr<app::Larkspin> shell_;
};

}  // namespace apptest
