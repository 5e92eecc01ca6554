#pragma once

// Makes the waveforms of the slots' samples on a thread of its own, one sample at a time, and
// keeps each until its sample goes.
//
// Thread rule: every member function is called from the UI thread; the worker thread only reads
// sample memory and writes results under the maker's lock, which the UI thread holds for a few
// instructions at a time. Forget waits for the worker only while it is inside the sample being
// forgotten, and then at most one stretch of its work: the UI thread never waits on a whole
// summary, and a sample's memory is never read after Forget returns.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/Waveform.h"

namespace engine {

class WaveformMaker {
 public:
  WaveformMaker() = default;
  ~WaveformMaker();  // stops the thread; a summary under way is cancelled
  WaveformMaker(const WaveformMaker&) = delete;
  WaveformMaker& operator=(const WaveformMaker&) = delete;

  // The waveform of the slot's sample `identity` (the buffer that holds it), once made; null
  // until then. The first call for a sample queues its summary.
  std::shared_ptr<const Waveform> Get(int32_t slot, const void* identity, const SampleView& view);
  // The slot's sample is going: its summary is dropped, or cancelled and waited out.
  void Forget(int32_t slot);

 private:
  struct Entry {
    const void* identity = nullptr;
    SampleView view;
    std::shared_ptr<const Waveform> waveform;  // null while queued or under way
  };

  void Run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int32_t, Entry> entries_;
  std::deque<int32_t> queue_;
  int32_t working_ = -1;  // the slot the worker reads now, or -1
  std::atomic<bool> cancel_{false};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engine
