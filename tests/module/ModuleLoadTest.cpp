// LOAD with its file read on the loads' worker: what the window shows while the file is read, the
// order of the steps once it has been, a second LOAD while one runs, and closing the window during
// a load.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "module/SampleLoads.h"
#include "tests/module/ModuleTestKit.h"

namespace {

using moduletest::Caption;
using moduletest::ModuleWindow;

// A module window whose LOAD never finishes in place: every load goes through the event loop.
struct LoadingWindow : ModuleWindow {
  LoadingWindow() {
    loads.SetInPlaceWait(std::chrono::milliseconds(0));
    form->UseLoads(&loads);
  }
  // Runs the event loop until the window's LOAD has run its last steps.
  bool WaitForLoadEnd() {
    QSignalSpy ended(form.get(), &module::TModuleForm::LoadEnded);
    return !form->LoadRunning() || ended.wait(10000);
  }
  module::SampleLoads loads;
};

// A tone of `seconds` at 44100 Hz: 176400 bytes a second.
std::string WriteTone(LoadingWindow& w, const std::string& name, uint32_t seconds) {
  return w.WriteFile(name, moduletest::ToneWav(44100, 44100 * seconds));
}

// While the file is read, the window shows the new caption and LOAD's first steps only: the old
// sample plays on in the slot and the fields keep their values. Once it has been read, the
// sample goes into the slot and then the tempo fields, the pitch and TIME follow, in this order.
TEST(ModuleLoadOffTheUiThread, TheStepsAfterTheReadRunInTheirOrderOnceItEnds) {
  LoadingWindow w;
  w.LoadTone();  // 1 s, taken through the event loop as well
  ASSERT_TRUE(w.WaitForLoadEnd());
  ASSERT_TRUE(w.errors.Texts().empty());
  ASSERT_EQ(w.form->TimeE->Text(), "1000");
  QTest::mouseClick(w.form->Play, Qt::LeftButton);
  sound::SoundBuffer* old = w.Buffer();
  ASSERT_NE(old, nullptr);
  moduletest::ModuleWindow::TypeOver(w.form->StepE, QStringLiteral("4"));  // BPM 240
  ASSERT_EQ(w.form->BpmE->Text(), "240");

  // What the window shows at the moment the old sample goes.
  struct AtRelease {
    QString caption, step, bpm, pitch, time;
  };
  std::vector<AtRelease> atRelease;
  w.engine.SoundDevice->SetReleaseObserver([&](const void* released) {
    if (released != old) return;
    atRelease.push_back({Caption(w), w.form->StepE->Text(), w.form->BpmE->Text(),
                         w.form->PitchE->Text(), w.form->TimeE->Text()});
  });

  w.Load(WriteTone(w, "long.wav", 3));
  // LOAD's handler has returned; the file is read meanwhile.
  EXPECT_TRUE(w.form->LoadRunning());
  EXPECT_TRUE(w.form->LoadProgress().has_value());
  EXPECT_EQ(Caption(w), "long.wav");
  EXPECT_FALSE(w.form->Playing);
  EXPECT_EQ(w.Buffer(), old) << "the slot changed before the file was read";
  EXPECT_EQ(w.form->StepE->Text(), "4");
  EXPECT_EQ(w.form->TimeE->Text(), "1000");
  EXPECT_GT(testsupport::PeakAbs(w.Render(2000).left), 0.1f) << "the old sample stopped";

  ASSERT_TRUE(w.WaitForLoadEnd());
  EXPECT_TRUE(w.errors.Texts().empty());
  EXPECT_FALSE(w.form->LoadRunning());
  EXPECT_FALSE(w.form->LoadProgress().has_value());
  ASSERT_EQ(atRelease.size(), 1u) << "the old sample was not released exactly once";
  EXPECT_EQ(atRelease[0].caption, "long.wav");
  EXPECT_EQ(atRelease[0].step, "4") << "the tempo fields were written before the sample went in";
  EXPECT_EQ(atRelease[0].time, "1000");
  EXPECT_NE(w.Buffer(), old);
  EXPECT_EQ(w.engine.LoadedDataSize, 3u * 176400u);
  EXPECT_EQ(w.form->StepE->Text(), "NONE");
  EXPECT_EQ(w.form->BpmE->Text(), "NONE");
  EXPECT_EQ(w.form->PitchE->Text(), "44100");
  EXPECT_EQ(w.form->TimeE->Text(), "3000");
  EXPECT_EQ(w.form->SamplePath, w.dir.File("long.wav"));
  w.engine.SoundDevice->SetReleaseObserver(nullptr);
}

// Failures come when the read ends, with LOAD's steps as they stand for a load on the UI thread:
// a missing file ends LOAD after the caption; a refused file too, and the slot keeps its sample.
TEST(ModuleLoadOffTheUiThread, AFailureIsReportedWhenTheReadEndsAndChangesNothingMore) {
  struct Case {
    const char* name;
    std::string file;  // under the test's folder; written unless `missing`
    bool missing;
    std::string error;
  };
  LoadingWindow w;
  const std::string text = w.WriteFile("notes.txt", std::vector<uint8_t>(50, 'x'));
  const Case cases[] = {
      {"missing", w.dir.File("gone.wav"), true, "Cannot open file " + w.dir.File("gone.wav") + "."},
      {"refused", text, false, "Cannot load file " + text + ": it is not an audio file."},
  };
  w.LoadTone();
  ASSERT_TRUE(w.WaitForLoadEnd());
  sound::SoundBuffer* old = w.Buffer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.errors.Clear();
    w.Load(c.file);
    EXPECT_TRUE(w.errors.Texts().empty()) << "reported before the read ended";
    ASSERT_TRUE(w.WaitForLoadEnd());
    ASSERT_EQ(w.errors.Texts().size(), 1u);
    EXPECT_EQ(w.errors.Texts()[0].toStdString(), c.error);
    EXPECT_EQ(Caption(w).toStdString(), engine::FileNamePart(c.file));
    EXPECT_EQ(w.Buffer(), old);
    EXPECT_EQ(w.form->TimeE->Text(), "1000");
  }
}

// A second LOAD while the first runs is not taken: no dialog, nothing changes; once the first has
// ended, LOAD works again.
TEST(ModuleLoadOffTheUiThread, ASecondLoadWhileOneRunsIsNotTaken) {
  LoadingWindow w;
  w.Load(WriteTone(w, "first.wav", 2));
  ASSERT_TRUE(w.form->LoadRunning());
  QTest::mouseClick(w.form->Play, Qt::LeftButton);  // nothing in the slot yet: does nothing
  w.answers.Answer(QString::fromStdString(WriteTone(w, "second.wav", 1)));
  const int askedBefore = w.answers.TimesAsked();
  QTest::mouseClick(w.form->Load, Qt::LeftButton);
  EXPECT_EQ(w.answers.TimesAsked(), askedBefore) << "a second LOAD asked for a file";
  EXPECT_EQ(Caption(w), "first.wav");
  ASSERT_TRUE(w.WaitForLoadEnd());
  EXPECT_EQ(w.form->TimeE->Text(), "2000");
  EXPECT_EQ(w.form->SamplePath, w.dir.File("first.wav"));
  // The answer left over is taken by the next LOAD.
  QTest::mouseClick(w.form->Load, Qt::LeftButton);
  ASSERT_TRUE(w.WaitForLoadEnd());
  EXPECT_EQ(Caption(w), "second.wav");
  EXPECT_EQ(w.form->TimeE->Text(), "1000");
  EXPECT_TRUE(w.errors.Texts().empty());
}

// Closing the window while its file is read gives the load up: the slot stays empty, nothing is
// reported, and the read's samples never reach the slot, even when the read had ended already.
TEST(ModuleLoadOffTheUiThread, ClosingTheWindowDuringALoadGivesItUp) {
  for (const bool readEndedFirst : {false, true}) {
    SCOPED_TRACE(readEndedFirst ? "the read had ended" : "the read was running");
    LoadingWindow w;
    const int32_t slot = w.form->SlotIndex;
    w.Load(WriteTone(w, "tone.wav", 20));
    ASSERT_TRUE(w.form->LoadRunning());
    if (readEndedFirst) {
      // The read ends on the worker; its end has not been taken by the event loop yet.
      for (int i = 0; i < 1000 && !(w.form->LoadProgress().value_or(0) >= 1.0); ++i) {
        QTest::qSleep(5);
      }
      QTest::qSleep(20);
    }
    QPointer<module::TModuleForm> window = w.form.release();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(QTest::qWaitFor([&w] { return w.loads.Pending() == 0; }, 10000))
        << "the load never ended";
    EXPECT_EQ(w.engine.SlotBuffer(slot), nullptr) << "a given-up load reached the slot";
    EXPECT_TRUE(w.errors.Texts().empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    if (!window.isNull()) delete window.data();
  }
}

}  // namespace
