/*
 * Simulates a mixer with in-memory maps and logs what is asked of it. AddLine and AddControl fill
 * linesByType_ and controls_, which the device calls then search; each of those calls appends a
 * Call to calls_ whether it succeeds or fails. Changes from WriteValues and ChangeFromElsewhere
 * meet in Store, which hands them to Queue while the device is open. The posted call or
 * DeliverPending, whichever runs first, then empties pending_, so no handler runs inside a write.
 * A line must be added before its controls.
 */
#include "tests/support/InProcessMixerDevice.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>

namespace testsupport {

// Posted deliveries hang on this object: when the device is destroyed, Qt drops those still
// waiting, so their captured `this` is not used afterwards.
InProcessMixerDevice::InProcessMixerDevice() : context_(std::make_unique<QObject>()) {}

InProcessMixerDevice::~InProcessMixerDevice() = default;

void InProcessMixerDevice::AddLine(uint32_t componentType, uint32_t lineId, uint32_t channels) {
  // Replaces an earlier line of the same component type together with its control table; entries
  // already in controls_ stay.
  linesByType_[componentType] = Line{lineId, channels, {}};
}

void InProcessMixerDevice::AddControl(uint32_t lineId, uint32_t controlType, uint32_t controlId) {
  for (auto& [type, line] : linesByType_) {
    // With an identifier that no line has, the loop runs out and nothing is added.
    if (line.lineId != lineId) continue;
    line.controlsByType[controlType] = controlId;
    controls_[controlId] = Control{line.channels, std::vector<int32_t>(line.channels, 0)};
    return;
  }
}

bool InProcessMixerDevice::Store(uint32_t controlId, const std::vector<int32_t>& values) {
  auto it = controls_.find(controlId);
  if (it == controls_.end()) return false;
  Control& control = it->second;
  std::vector<int32_t> next;
  if (values.size() == 1) {
    // One value is spread over the channels before the comparison below: {5} on a two-channel
    // control becomes {5, 5}, so storing it again raises nothing, while {1, 2, 3} is refused.
    next.assign(control.channels, values[0]);
  } else if (values.size() == control.channels) {
    next = values;
  } else {
    return false;
  }
  if (next == control.values) return true;
  control.values = std::move(next);
  if (open_) Queue(controlId);  // a closed mixer tells no one
  return true;
}

void InProcessMixerDevice::Queue(uint32_t controlId) {
  pending_.push_back(controlId);
  if (deliveryPosted_) return;
  deliveryPosted_ = true;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        // Cleared before the handlers run, so that a change made by one of them posts a further
        // call instead of waiting in the queue with none to come.
        deliveryPosted_ = false;
        // Only what is queued now; what these deliveries raise is posted anew.
        std::vector<uint32_t> batch;
        batch.swap(pending_);
        for (uint32_t id : batch) {
          if (OnControlChange) OnControlChange(id);
        }
      },
      Qt::QueuedConnection);
}

void InProcessMixerDevice::ChangeFromElsewhere(uint32_t controlId,
                                               const std::vector<int32_t>& values) {
  Store(controlId, values);
}

void InProcessMixerDevice::SetValuesQuietly(uint32_t controlId,
                                            const std::vector<int32_t>& values) {
  auto it = controls_.find(controlId);
  if (it == controls_.end()) return;
  if (values.size() == 1) {
    it->second.values.assign(it->second.channels, values[0]);
  } else if (values.size() == it->second.channels) {
    it->second.values = values;
  }
}

std::vector<int32_t> InProcessMixerDevice::Values(uint32_t controlId) const {
  auto it = controls_.find(controlId);
  return it == controls_.end() ? std::vector<int32_t>{} : it->second.values;
}

// Leaves deliveryPosted_ alone: a call already posted still runs later and takes whatever is
// queued by then, perhaps nothing. Deliveries count even with no handler set.
int InProcessMixerDevice::DeliverPending() {
  int delivered = 0;
  // A bound on rounds keeps a handler that keeps changing what it is told of from hanging a test.
  for (int round = 0; round < 1000 && !pending_.empty(); ++round) {
    std::vector<uint32_t> batch;
    batch.swap(pending_);
    for (uint32_t id : batch) {
      ++delivered;
      if (OnControlChange) OnControlChange(id);
    }
  }
  return delivered;
}

std::vector<InProcessMixerDevice::Call> InProcessMixerDevice::CallsOf(CallKind kind) const {
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [kind](const Call& call) { return call.kind == kind; });
  return out;
}

bool InProcessMixerDevice::Open() {
  calls_.push_back({CallKind::Open, 0, 0, {}, !broken_});
  if (broken_) return false;
  open_ = true;
  return true;
}

void InProcessMixerDevice::Close() {
  calls_.push_back({CallKind::Close, 0, 0, {}, open_});
  open_ = false;
  // Changes not yet told are dropped, so a reopened device does not report them.
  pending_.clear();
}

bool InProcessMixerDevice::FindLine(uint32_t componentType, card::LineInfo* line) {
  Call call{CallKind::FindLine, componentType, 0, {}, false};
  auto it = linesByType_.find(componentType);
  if (open_ && !broken_ && it != linesByType_.end()) {
    line->lineId = it->second.lineId;
    line->channels = it->second.channels;
    line->controls = static_cast<uint32_t>(it->second.controlsByType.size());
    call.ok = true;
  }
  calls_.push_back(call);
  return call.ok;
}

bool InProcessMixerDevice::FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) {
  Call call{CallKind::FindControl, lineId, controlType, {}, false};
  if (open_ && !broken_) {
    for (const auto& [type, line] : linesByType_) {
      if (line.lineId != lineId) continue;
      auto found = line.controlsByType.find(controlType);
      if (found != line.controlsByType.end()) {
        *controlId = found->second;
        call.ok = true;
      }
      // The first line with this identifier settles the search, even when it lacks the control
      // type.
      break;
    }
  }
  calls_.push_back(call);
  return call.ok;
}

bool InProcessMixerDevice::ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) {
  Call call{CallKind::Read, controlId, channels, {}, false};
  auto it = controls_.find(controlId);
  if (open_ && !broken_ && it != controls_.end() &&
      (channels == 1 || channels == it->second.channels)) {
    // Asking for one channel of a wider control reads its first value: {3, 8} gives 3.
    call.values.assign(it->second.values.begin(), it->second.values.begin() + channels);
    std::copy(call.values.begin(), call.values.end(), values);
    call.ok = true;
  }
  calls_.push_back(call);
  return call.ok;
}

bool InProcessMixerDevice::WriteValues(uint32_t controlId, uint32_t channels,
                                       const int32_t* values) {
  Call call{CallKind::Write, controlId, channels, {}, false};
  auto it = controls_.find(controlId);
  if (open_ && !broken_ && it != controls_.end() &&
      (channels == 1 || channels == it->second.channels)) {
    call.values.assign(values, values + channels);
    call.ok = true;
  }
  calls_.push_back(call);
  // Logged as passed but stored spread: a single 7 written to a two-channel control is logged as
  // {7} and held as {7, 7}.
  if (call.ok) Store(controlId, call.values);
  return call.ok;
}

std::string ToString(InProcessMixerDevice::CallKind kind) {
  switch (kind) {
    case InProcessMixerDevice::CallKind::Open:
      return "Open";
    case InProcessMixerDevice::CallKind::Close:
      return "Close";
    case InProcessMixerDevice::CallKind::FindLine:
      return "FindLine";
    case InProcessMixerDevice::CallKind::FindControl:
      return "FindControl";
    case InProcessMixerDevice::CallKind::Read:
      return "Read";
    case InProcessMixerDevice::CallKind::Write:
      return "Write";
  }
  return "?";
}

}  // namespace testsupport
