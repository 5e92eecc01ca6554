// Output wiring: the device joined to the default output through its keeper, what the device
// reports of that output, and the program's own output level and peaks (the output tap).
//
// Thread rule: UI thread, except RenderDevice and NoteDeviceUnderrun, which the output calls in
// its audio thread; they only forward to the device's real-time-safe Render and NoteUnderrun. The
// tap's calls are relaxed atomic stores, loads and exchanges, safe from any thread.

#include <algorithm>
#include <memory>
#include <new>

#include "sound/output/OutputKeeper.h"
#include "sound/surface/DeviceImpl.h"

namespace sound::detail {

namespace {

// What the device's outputs play (audio thread).
void RenderDevice(void* device, float* interleavedStereo, uint32_t frames) {
  static_cast<DeviceImpl*>(device)->Render(interleavedStereo, frames);
}
void RenderDeviceApart(void* device, float* interleavedStereo, float* clickStereo,
                       uint32_t frames) {
  static_cast<DeviceImpl*>(device)->Render(interleavedStereo, frames, clickStereo);
}
void NoteDeviceUnderrun(void* device) {
  static_cast<DeviceImpl*>(device)->NoteUnderrun();
}

}  // namespace

void ConnectOutput(DeviceImpl& device) {
  RenderTarget target;
  target.render = &RenderDevice;
  target.renderApart = &RenderDeviceApart;
  target.underrun = &NoteDeviceUnderrun;
  target.context = &device;
  std::unique_ptr<OutputKeeper> output(new (std::nothrow) OutputKeeper(target));
  if (output == nullptr) return;
  device.mode = DeviceImpl::Mode::Output;
  // The device takes the rate and period its first output opens with, whenever that opens; until
  // then it keeps its own rate, and its buffers keep their state with nothing heard. The keeper
  // tells it on its own thread, before the output's first render reaches it, and never once the
  // keeper is gone (the device outlives its keeper).
  output->Start(DeviceImpl::kFirstOutputWait, [&device](uint32_t rate, uint32_t period) {
    device.sampleRate.store(rate, std::memory_order_relaxed);
    device.periodFrames.store(std::min(period, DeviceImpl::kPeriodFrames),
                              std::memory_order_relaxed);
  });
  device.SetOutput(std::move(output));
}

void DeviceImpl::SetOutput(std::unique_ptr<OutputKeeper> output) {
  output_ = std::move(output);
}

bool DeviceImpl::OutputRunning() const {
  return output_ != nullptr && output_->Running();
}

OutputStatus DeviceImpl::Status() const {
  OutputStatus status;
  status.steppedDown = SteppedDown();
  // A device with no output of its own (offline, silent) looks for none.
  status.firstTryDone = true;
  if (output_ == nullptr) return status;
  const OutputSnapshot s = output_->Snapshot();
  status.running = s.running && output_->Running();
  if (s.rate != 0) status.api = ApiName(s.api);
  status.rate = s.rate;
  status.period = s.period;
  status.bufferFrames = s.bufferFrames;
  status.latencyFrames = s.latencyFrames;
  status.atCeiling = s.api == OutputApi::Jack || s.bufferFrames >= Buffering::CeilingFrames(s.rate);
  status.underruns = s.underruns;
  status.adaptations = s.adaptations;
  status.stepsDown = s.stepsDown;
  status.reopens = s.reopens;
  status.firstTryDone = s.firstTryDone;
  return status;
}

}  // namespace sound::detail
