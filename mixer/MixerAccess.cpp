/*
 * Takes a device through lookup, read and write steps that hand their results on through shared
 * records. FindMixerLine fills a line record, FindLineControl searches that line and leaves its
 * answer in MixerControl, and ReadControlValues and WriteControlValues act on whatever control is
 * there. Since each control lookup replaces the one before, the matching lookup must come directly
 * before a read or write.
 */
#include "mixer/MixerAccess.h"

#include <algorithm>
#include <utility>

namespace mixer {

bool MixerAccess::OpenMixer(std::function<void(uint32_t controlId)> onControlChange) {
  if (device_ == nullptr) return false;
  device_->OnControlChange = std::move(onControlChange);
  // A failed open still returns true below, since the result only says that a device exists;
  // opened_ is then false, so later lookups fail and reads and writes are skipped.
  opened_ = device_->Open();
  return true;
}

void MixerAccess::FindMixerLine(MixerLineRecord& line, uint32_t componentType) {
  line.dwDestination = 0;
  line.dwComponentType = componentType;
  card::LineInfo info;
  // opened_ is tested first because it becomes true only after OpenMixer has seen a device, so a
  // null device_ is not dereferenced here.
  const bool ok =
      opened_ && device_->FindLine(componentType, &info) && info.channels <= kMaxChannels;
  line.found = ok;
  if (ok) {
    line.dwLineID = info.lineId;
    line.cChannels = info.channels;
    line.cControls = info.controls;
  } else {
    line.dwLineID = 0;
    line.cChannels = 0;
    line.cControls = 0;
  }
}

void MixerAccess::FindLineControl(const MixerLineRecord& line, uint32_t controlType) {
  LineControls.dwLineID = line.dwLineID;
  LineControls.dwControlType = controlType;
  LineControls.cControls = line.cControls;
  MixerControl.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM;
  uint32_t id = 0;
  // A line that was not found has no controls to look up.
  const bool ok = opened_ && line.found && device_->FindControl(line.dwLineID, controlType, &id);
  MixerControl.found = ok;
  MixerControl.dwControlID = ok ? id : 0;
}

void MixerAccess::FillDetails(uint32_t channels, int32_t* values) {
  ControlDetails.dwControlID = MixerControl.dwControlID;
  ControlDetails.cChannels = channels;
  ControlDetails.cMultipleItems = 0;
  ControlDetails.paDetails = values;
}

void MixerAccess::ReadControlValues(uint32_t channels, int32_t* values) {
  FillDetails(channels, values);
  if (!opened_ || !MixerControl.found || channels > kMaxChannels) return;
  // Through a scratch buffer, so that a read that fails leaves the value buffer untouched.
  if (device_->ReadValues(ControlDetails.dwControlID, channels, scratch_)) {
    std::copy(scratch_, scratch_ + channels, values);
  }
}

void MixerAccess::WriteControlValues(uint32_t channels, int32_t* values) {
  FillDetails(channels, values);
  if (!opened_ || !MixerControl.found || channels > kMaxChannels) return;
  device_->WriteValues(ControlDetails.dwControlID, channels, values);
}

void MixerAccess::CloseMixer() {
  // Called also when nothing was opened; then it has no effect.
  if (!opened_) return;
  device_->Close();
  device_->OnControlChange = nullptr;
  opened_ = false;
}

}  // namespace mixer
