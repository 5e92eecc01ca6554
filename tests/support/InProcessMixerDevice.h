#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card/MixerDevice.h"

class QObject;

namespace testsupport {

// A mixer device held in memory, for tests: the test lays out its lines and controls, sets
// values as another program would, and reads back every call the device received, in order.
//
// Notifications: every change of a control's values (a write through the device that changes
// them, or ChangeFromElsewhere) queues the control's identifier. The queue is delivered to
// OnControlChange from the Qt event loop (one posted call per batch), or at once by
// DeliverPending. Writing the values a control already holds raises nothing.
class InProcessMixerDevice : public card::MixerDevice {
 public:
  enum class CallKind { Open, Close, FindLine, FindControl, Read, Write };

  // One call the device received. For FindLine: a = component type. For FindControl: a = line
  // identifier, b = control type. For Read and Write: a = control identifier, b = channel count,
  // values = the values read or written (empty when the call failed).
  struct Call {
    CallKind kind;
    uint32_t a = 0;
    uint32_t b = 0;
    std::vector<int32_t> values;
    bool ok = false;
  };

  InProcessMixerDevice();
  ~InProcessMixerDevice() override;

  // Lay-out of the device, before or while it is open.
  void AddLine(uint32_t componentType, uint32_t lineId, uint32_t channels);
  // A control on a line; its channel count is the line's. Initial values: all zero.
  void AddControl(uint32_t lineId, uint32_t controlType, uint32_t controlId);
  // Makes every call fail from now on, as a device that went away.
  void SetBroken(bool broken) { broken_ = broken; }

  // Another program sets a control's values (one per channel, or one for all channels).
  void ChangeFromElsewhere(uint32_t controlId, const std::vector<int32_t>& values);
  // Sets values without any notification (a meter's reading, say).
  void SetValuesQuietly(uint32_t controlId, const std::vector<int32_t>& values);
  std::vector<int32_t> Values(uint32_t controlId) const;

  // Delivers queued notifications now, including those that the deliveries themselves raise.
  // Returns how many were delivered.
  int DeliverPending();
  std::size_t PendingCount() const { return pending_.size(); }

  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> CallsOf(CallKind kind) const;
  void ClearCalls() { calls_.clear(); }
  bool IsOpen() const { return open_; }

  bool Open() override;
  void Close() override;
  bool FindLine(uint32_t componentType, card::LineInfo* line) override;
  bool FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) override;
  bool ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) override;
  bool WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) override;

 private:
  struct Line {
    uint32_t lineId = 0;
    uint32_t channels = 0;
    std::map<uint32_t, uint32_t> controlsByType;
  };
  struct Control {
    uint32_t channels = 0;
    std::vector<int32_t> values;
  };

  bool Store(uint32_t controlId, const std::vector<int32_t>& values);
  void Queue(uint32_t controlId);

  std::map<uint32_t, Line> linesByType_;
  std::map<uint32_t, Control> controls_;
  std::vector<Call> calls_;
  std::vector<uint32_t> pending_;
  bool open_ = false;
  bool broken_ = false;
  bool deliveryPosted_ = false;
  std::unique_ptr<QObject> context_;
};

std::string ToString(InProcessMixerDevice::CallKind kind);

}  // namespace testsupport
