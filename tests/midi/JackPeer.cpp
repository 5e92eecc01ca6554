#include "tests/midi/JackPeer.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cstring>

namespace miditest {

JackPeer::JackPeer(std::string name) : name_(std::move(name)) {
  record_[0].assign(kRecordFrames, 0.0f);
  record_[1].assign(kRecordFrames, 0.0f);
  jack_status_t status;
  client_ = jack_client_open(
      name_.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client_ == nullptr) {
    error_ =
        "the test client could not reach a JACK server (status " + std::to_string(status) + ")";
    return;
  }
  controller_ =
      jack_port_register(client_, "controller", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  lights_ = jack_port_register(client_, "lights", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  left_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  right_ = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (controller_ == nullptr || lights_ == nullptr || left_ == nullptr || right_ == nullptr) {
    error_ = "the test client could not register its ports";
    return;
  }
  jack_set_process_callback(client_, &JackPeer::Process, this);
  if (jack_activate(client_) != 0) error_ = "the test client could not be activated";
}

JackPeer::~JackPeer() {
  if (client_ != nullptr) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

uint32_t JackPeer::Rate() const {
  return client_ ? jack_get_sample_rate(client_) : 0;
}
uint32_t JackPeer::Period() const {
  return client_ ? jack_get_buffer_size(client_) : 0;
}

int JackPeer::Send(std::vector<uint8_t> bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(bytes));
  sentFrames_.push_back(-1);
  return static_cast<int>(queued_.size()) - 1;
}

int64_t JackPeer::SentFrame(int number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sentFrames_.at(static_cast<std::size_t>(number));
}

std::vector<JackPeer::Event> JackPeer::Received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool JackPeer::Record(const std::string& leftSource, const std::string& rightSource) {
  recording_ = false;
  if (!Connect(leftSource, PortName("left")) || !Connect(rightSource, PortName("right")))
    return false;
  recorded_ = 0;
  recordStart_ = 0;
  recording_ = true;
  return true;
}

std::vector<float> JackPeer::Recorded(int channel) const {
  const std::size_t n = recorded_.load(std::memory_order_acquire);
  return std::vector<float>(record_[channel].begin(),
                            record_[channel].begin() + static_cast<long>(n));
}

bool JackPeer::RemoveController() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (controller_ == nullptr) return false;
  const bool removed = jack_port_unregister(client_, controller_) == 0;
  controller_ = nullptr;
  return removed;
}

bool JackPeer::AddController() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (controller_ != nullptr) return false;
  controller_ =
      jack_port_register(client_, "controller", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  return controller_ != nullptr;
}

bool JackPeer::Connect(const std::string& from, const std::string& to) {
  const int result = jack_connect(client_, from.c_str(), to.c_str());
  return result == 0 || result == EEXIST;
}

bool JackPeer::PortExists(const std::string& port) const {
  return client_ != nullptr && jack_port_by_name(client_, port.c_str()) != nullptr;
}

bool JackPeer::Connected(const std::string& from, const std::string& to) const {
  jack_port_t* port = jack_port_by_name(client_, from.c_str());
  return port != nullptr && jack_port_connected_to(port, to.c_str()) != 0;
}

int JackPeer::Process(jack_nframes_t frames, void* context) {
  auto* self = static_cast<JackPeer*>(context);
  const uint64_t now = jack_last_frame_time(self->client_);
  if (self->recording_.load(std::memory_order_acquire)) {
    const std::size_t at = self->recorded_.load(std::memory_order_relaxed);
    if (at == 0) self->recordStart_.store(now);
    const std::size_t n = std::min<std::size_t>(frames, kRecordFrames - at);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(self->left_, frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(self->right_, frames));
    std::memcpy(self->record_[0].data() + at, l, n * sizeof(float));
    std::memcpy(self->record_[1].data() + at, r, n * sizeof(float));
    self->recorded_.store(at + n, std::memory_order_release);
  }
  std::unique_lock<std::mutex> lock(self->mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  if (self->controller_ != nullptr) {
    void* out = jack_port_get_buffer(self->controller_, frames);
    jack_midi_clear_buffer(out);
    while (self->nextToSend_ < static_cast<int>(self->queued_.size())) {
      const std::vector<uint8_t>& bytes =
          self->queued_[static_cast<std::size_t>(self->nextToSend_)];
      if (jack_midi_event_write(out, 0, bytes.data(), bytes.size()) != 0) break;
      self->sentFrames_[static_cast<std::size_t>(self->nextToSend_)] = static_cast<int64_t>(now);
      ++self->nextToSend_;
    }
  }
  void* in = jack_port_get_buffer(self->lights_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    self->received_.push_back(
        Event{now + event.time, std::vector<uint8_t>(event.buffer, event.buffer + event.size)});
  }
  return 0;
}

}  // namespace miditest
