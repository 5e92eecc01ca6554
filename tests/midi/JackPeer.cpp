/*
 * Runs a JACK client whose work is split between the calling thread and the process callback. The
 * constructor opens the client and waits for a first period; after that the callback sends queued
 * messages, collects incoming ones and records audio once per period. The two sides share fixed
 * buffers, and each buffer's writer fills its slots before it publishes a new count or head with
 * release order, which the reader loads with acquire. The mutex only orders calling threads among
 * themselves; the callback never takes it.
 */
#include "tests/midi/JackPeer.h"

#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sound/output/JackClients.h"

namespace miditest {

JackPeer::JackPeer(std::string name) : name_(std::move(name)) {
  // Both channels get their full size here, so the callback never has to allocate memory.
  record_[0].assign(kRecordFrames, 0.0f);
  record_[1].assign(kRecordFrames, 0.0f);
  for (std::atomic<int64_t>& frame : sentFrames_) frame.store(-1);
  // JACK 2 now and then leaves a client that joins a server just started without its first
  // wake-up, and the client then never runs (the server logs it as "not finished" every period).
  // That is the test client's own trouble, not the program's: it opens again, and says so.
  for (int attempt = 1;; ++attempt) {
    // Open() has already set the error, so a failed open is not tried again; only a client that
    // opened but never ran is.
    if (!Open()) return;
    if (PeriodsPass(1, std::chrono::seconds(2))) return;
    if (attempt == 3) {
      error_ = "the test client got no period from the JACK server in 3 attempts";
      return;
    }
    std::fprintf(stderr,
                 "the test client got no period from the JACK server in 2 s: opened again\n");
    Close();
  }
}

bool JackPeer::Open() {
  // A client of the test's process is one of the process's JACK clients: it opens only once the
  // program's clients of a server that went away are closed (see sound::JackClients), which they
  // are within a fraction of a second.
  jack_status_t status{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
      // The check, the open and Hold() share one locked section, so no other holder of this lock
      // can act between them.
      if (sound::JackClients::MayOpen()) {
        // The exact name is required because PortName() builds full port names from it; a name
        // altered by JACK would make those connections miss.
        client_ = jack_client_open(
            name_.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
            &status);
        if (client_ != nullptr) sound::JackClients::Hold();
        // This also leaves the loop when the open failed: only waiting for permission is repeated,
        // not the open itself.
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the program's clients of the JACK server that went away were not closed";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (client_ == nullptr) {
    error_ =
        "the test client could not reach a JACK server (status " + std::to_string(status) + ")";
    return false;
  }
  controller_.store(
      jack_port_register(client_, "controller", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
  lights_ = jack_port_register(client_, "lights", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  left_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  right_ = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (controller_.load() == nullptr || lights_ == nullptr || left_ == nullptr ||
      right_ == nullptr) {
    error_ = "the test client could not register its ports";
    return false;
  }
  // The callback reads the port pointers without synchronisation, so they must all be set before
  // activation starts it.
  jack_set_process_callback(client_, &JackPeer::Process, this);
  if (jack_activate(client_) != 0) {
    error_ = "the test client could not be activated";
    return false;
  }
  return true;
}

bool JackPeer::PeriodsPass(uint64_t count, std::chrono::milliseconds limit) const {
  // The count is relative, since it keeps growing when the client is reopened: with 10 periods
  // seen and 2 asked for, the wait ends at 12.
  const uint64_t seen = cycles_.load();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (cycles_.load() < seen + count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void JackPeer::Close() {
  if (client_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
  // Deactivating first ends the callbacks before the client and its ports go away.
  jack_deactivate(client_);
  jack_client_close(client_);
  sound::JackClients::Release();
  // A null client makes a further Close() do nothing, so the destructor may follow an earlier
  // close.
  client_ = nullptr;
  controller_.store(nullptr);
}

JackPeer::~JackPeer() {
  Close();
}

uint32_t JackPeer::Rate() const {
  return client_ ? jack_get_sample_rate(client_) : 0;
}
uint32_t JackPeer::Period() const {
  return client_ ? jack_get_buffer_size(client_) : 0;
}

int JackPeer::Send(std::vector<uint8_t> bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const int number = queuedCount_.load(std::memory_order_relaxed);
  // Slots are not reused, so one peer takes 4096 messages in its lifetime and then returns -1.
  // SentFrame() accepts that -1 and answers -1 as well.
  if (number >= static_cast<int>(kMaxSent)) return -1;
  Message& slot = outgoing_[static_cast<std::size_t>(number)];
  slot.size = static_cast<uint8_t>(std::min(bytes.size(), kMessageBytes));
  std::copy_n(bytes.begin(), slot.size, slot.bytes);
  queuedCount_.store(number + 1, std::memory_order_release);  // the slot is the callback's now
  return number;
}

int64_t JackPeer::SentFrame(int number) const {
  if (number < 0 || number >= static_cast<int>(kMaxSent)) return -1;
  return sentFrames_[static_cast<std::size_t>(number)].load(std::memory_order_acquire);
}

// Despite being const, this consumes the ring: new entries move to the history, and the whole
// history is returned as a copy. The mutex keeps it to one consumer at a time.
std::vector<JackPeer::Event> JackPeer::Received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t tail = lightTail_.load(std::memory_order_relaxed);
  const std::size_t head = lightHead_.load(std::memory_order_acquire);
  for (; tail != head; ++tail) {
    const Light& light = lightRing_[tail % kLightSlots];
    received_.push_back(
        Event{light.frame,
              std::vector<uint8_t>(light.message.bytes, light.message.bytes + light.message.size)});
  }
  lightTail_.store(tail, std::memory_order_release);  // the slots are the callback's again
  return received_;
}

bool JackPeer::Record(const std::string& leftSource, const std::string& rightSource) {
  recording_ = false;
  if (!Connect(leftSource, PortName("left")) || !Connect(rightSource, PortName("right")))
    return false;
  recorded_ = 0;
  recordStart_ = 0;
  // Switched on last, so the callback finds a count of zero and stamps the start frame itself.
  recording_ = true;
  return true;
}

std::vector<float> JackPeer::Recorded(int channel) const {
  // The count is published after both channels are written, so the first n samples of either are
  // complete.
  const std::size_t n = recorded_.load(std::memory_order_acquire);
  return std::vector<float>(record_[channel].begin(),
                            record_[channel].begin() + static_cast<long>(n));
}

bool JackPeer::RemoveController() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The pointer is cleared before the wait: a callback already running may still hold the port and
  // counts as the first period, while the next one loads null.
  jack_port_t* port = controller_.exchange(nullptr);
  if (port == nullptr) return false;
  // Two periods later no callback still holds the port.
  PeriodsPass(2, std::chrono::seconds(2));
  return jack_port_unregister(client_, port) == 0;
}

bool JackPeer::AddController() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (controller_.load() != nullptr) return false;
  // The same short name gives the port its former full name, but its connections have to be made
  // anew.
  jack_port_t* port =
      jack_port_register(client_, "controller", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  controller_.store(port);
  return port != nullptr;
}

bool JackPeer::Connect(const std::string& from, const std::string& to) {
  const int result = jack_connect(client_, from.c_str(), to.c_str());
  // An existing connection counts as success, so repeating a call is harmless.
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
    // Near the end only what fits is copied: with 500 frames left and a period of 1024, n is 500,
    // and later periods copy 0.
    const std::size_t n = std::min<std::size_t>(frames, kRecordFrames - at);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(self->left_, frames));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(self->right_, frames));
    std::memcpy(self->record_[0].data() + at, l, n * sizeof(float));
    std::memcpy(self->record_[1].data() + at, r, n * sizeof(float));
    self->recorded_.store(at + n, std::memory_order_release);
  }
  if (jack_port_t* controller = self->controller_.load(std::memory_order_acquire)) {
    void* out = jack_port_get_buffer(controller, frames);
    // Needed every period, even with nothing queued, or old events could go out again.
    jack_midi_clear_buffer(out);
    const int queued = self->queuedCount_.load(std::memory_order_acquire);
    while (self->nextToSend_ < queued) {
      const Message& m = self->outgoing_[static_cast<std::size_t>(self->nextToSend_)];
      // When the buffer has no room, the message keeps its place and is tried again next period,
      // so the order holds.
      if (jack_midi_event_write(out, 0, m.bytes, m.size) != 0) break;
      self->sentFrames_[static_cast<std::size_t>(self->nextToSend_)].store(
          static_cast<int64_t>(now), std::memory_order_release);
      ++self->nextToSend_;
    }
  }
  void* in = jack_port_get_buffer(self->lights_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(in);
  std::size_t head = self->lightHead_.load(std::memory_order_relaxed);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    // Head and tail only grow, and the remainder picks the slot: head 1030 writes slot 6. A
    // difference of 1024 means full, and the rest of this period's events are dropped.
    if (head - self->lightTail_.load(std::memory_order_acquire) >= kLightSlots) {
      self->lightsLost_.store(true);
      break;
    }
    Light& light = self->lightRing_[head % kLightSlots];
    // The event's time is an offset into the period: a period starting at 48000 and an offset of
    // 17 give 48017.
    light.frame = now + event.time;
    light.message.size = static_cast<uint8_t>(std::min(event.size, kMessageBytes));
    std::copy_n(event.buffer, light.message.size, light.message.bytes);
    ++head;
  }
  self->lightHead_.store(head, std::memory_order_release);
  // Counted last, so a waiter that sees the new value knows this callback is done with the ports.
  self->cycles_.fetch_add(1, std::memory_order_release);
  return 0;
}

}  // namespace miditest
