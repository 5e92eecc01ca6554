// The loader's worker: reads end in the order asked with what a load on the UI thread would have
// read, a read committed later into a slot leaves the engine as LoadSample does, a cancel stops a
// read at its next block (or before it starts), and the loader's end waits for no long read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/SampleLoader.h"
#include "tests/engine/EngineTestKit.h"

namespace {

using enginetest::EngineFixture;
using Clock = std::chrono::steady_clock;

class SampleLoaderTest : public EngineFixture {
 protected:
  std::string Tone(const std::string& name, uint32_t frames) {
    return Write(
        name, testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, frames, 0.5)));
  }
  // A canonical header declaring nearly 4 GiB of data that the file holds as a hole.
  std::string Hollow(const std::string& name) {
    const std::string path = Write(name, testsupport::CanonicalWav({}, {}, 0xFFFFFFF0u));
    std::filesystem::resize_file(path, 44 + uint64_t{0xFFFFFFF0u});
    return path;
  }
};

// Reads of every outcome end in the order asked; committed into slots they leave each slot and
// the engine's load records as LoadSample leaves them for the same files.
TEST_F(SampleLoaderTest, ReadsCommittedLaterLeaveTheEngineAsALoadOnTheUiThread) {
  const std::string files[] = {Tone("a.wav", 4410), dir.File("missing.wav"),
                               Write("text.txt", std::vector<uint8_t>(64, 'x')),
                               Tone("b.wav", 44100)};
  std::atomic<int> finished{0};
  engine::SampleLoader loader([&finished] { ++finished; });
  std::vector<engine::SampleLoader::Ticket> jobs;
  for (const std::string& file : files) jobs.push_back(loader.Start(file, true));
  for (const auto& job : jobs) ASSERT_TRUE(loader.WaitFor(job, std::chrono::seconds(10)));
  // Each read's notice follows its end on the worker: the last may come a moment after it.
  const auto noticed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished.load() < 4 && std::chrono::steady_clock::now() < noticed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(finished.load(), 4);

  auto reference = std::make_unique<engine::SampleEngine>(
      [] { return sound::SoundDevice::CreateOffline(enginetest::DeviceRate); });
  reference->StartSampleEngine(nullptr);
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    const engine::LoadResult later = engine->CommitSample(engine::SampleLoader::Take(jobs[i]), i);
    const engine::LoadResult now = reference->LoadSample(files[i], i);
    EXPECT_EQ(later.refusal, now.refusal);
    EXPECT_EQ(later.message, now.message);
    EXPECT_EQ(engine->HasSample(i), reference->HasSample(i));
    EXPECT_EQ(engine->LoadedDataSize, reference->LoadedDataSize);
    EXPECT_EQ(engine->WaveFormat.nBlockAlign, reference->WaveFormat.nBlockAlign);
    EXPECT_EQ(engine->WaveFormat.nSamplesPerSec, reference->WaveFormat.nSamplesPerSec);
  }
  EXPECT_EQ(engine->LoadedDataSize, 176400u);
}

// A read of nearly 4 GiB, cancelled once it runs, stops at its next block; one queued behind it
// and cancelled never starts; the reads after them go on.
TEST_F(SampleLoaderTest, ACancelStopsAReadAtItsNextBlockOrBeforeItStarts) {
  engine::SampleLoader loader({});
  const auto huge = loader.Start(Hollow("huge.wav"), true);
  const auto queued = loader.Start(Hollow("queued.wav"), true);
  const auto after = loader.Start(Tone("after.wav", 4410), true);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (huge->Fraction() <= 0.0 && Clock::now() < until) std::this_thread::yield();
  ASSERT_GT(huge->Fraction(), 0.0) << "the read never began";
  engine::SampleLoader::Cancel(queued);
  engine::SampleLoader::Cancel(huge);
  const auto cancelled = Clock::now();
  ASSERT_TRUE(loader.WaitFor(huge, std::chrono::seconds(10)));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count();
  EXPECT_LT(huge->Fraction(), 1.0);
  EXPECT_LT(ms, 1000.0) << "the read went on " << ms << " ms after its cancel";
  ASSERT_TRUE(loader.WaitFor(after, std::chrono::seconds(10)));
  EXPECT_TRUE(engine::SampleLoader::Take(huge).cancelled);
  const engine::DecodedSample never = engine::SampleLoader::Take(queued);
  EXPECT_TRUE(never.cancelled);
  EXPECT_EQ(queued->Fraction(), 0.0) << "a read cancelled in the queue began";
  const engine::DecodedSample read = engine::SampleLoader::Take(after);
  EXPECT_FALSE(read.cancelled);
  EXPECT_TRUE(read.refusal.Taken());
  // A cancelled read commits nothing.
  EXPECT_FALSE(engine->CommitSample(engine::SampleLoader::Take(huge), 0).Taken());
  EXPECT_FALSE(engine->HasSample(0));
}

// The loader's end cancels what runs and what waits, and does not wait for their reads.
TEST_F(SampleLoaderTest, TheLoadersEndWaitsForNoLongRead) {
  auto loader = std::make_unique<engine::SampleLoader>(std::function<void()>{});
  const auto huge = loader->Start(Hollow("huge.wav"), true);
  loader->Start(Hollow("next.wav"), true);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (huge->Fraction() <= 0.0 && Clock::now() < until) std::this_thread::yield();
  const auto ending = Clock::now();
  loader.reset();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ending).count();
  EXPECT_LT(ms, 1000.0) << "the loader took " << ms << " ms to end";
  EXPECT_TRUE(huge->Done());
}

}  // namespace
