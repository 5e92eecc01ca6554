#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace miditest {

// A JACK client that plays a controller to the program and listens to it: a MIDI output
// "controller" whose messages go out at the start of the next period (the frame they went out at
// is kept), a MIDI input "lights" that keeps what arrives with its frame, and two audio inputs
// "left" and "right" that record, frame-stamped, what the ports they are connected to carry.
class JackPeer {
 public:
  struct Event {
    uint64_t frame;  // JACK's frame time of the event
    std::vector<uint8_t> bytes;
  };

  explicit JackPeer(std::string name = "larkspin-test-peer");
  ~JackPeer();
  JackPeer(const JackPeer&) = delete;
  JackPeer& operator=(const JackPeer&) = delete;

  // Empty when the client runs; else why not.
  const std::string& Error() const { return error_; }
  uint32_t Rate() const;
  uint32_t Period() const;
  std::string PortName(const std::string& port) const { return name_ + ":" + port; }

  // Queues a message for "controller"; returns its number for SentFrame.
  int Send(std::vector<uint8_t> bytes);
  // The frame a queued message went out at, or -1 while it has not gone yet.
  int64_t SentFrame(int number) const;

  // What "lights" received so far.
  std::vector<Event> Received() const;

  // Connects "left"/"right" to the given ports and records from now on, as long as there is room
  // (60 s); earlier recordings are dropped.
  bool Record(const std::string& leftSource, const std::string& rightSource);
  // The recording so far: its first frame, then the channels.
  uint64_t RecordStart() const { return recordStart_.load(); }
  std::vector<float> Recorded(int channel) const;

  // The controller's port goes away and comes back (a device unplugged and plugged in).
  bool RemoveController();
  bool AddController();
  bool Connect(const std::string& from, const std::string& to);
  bool PortExists(const std::string& port) const;
  bool Connected(const std::string& from, const std::string& to) const;

 private:
  static int Process(jack_nframes_t frames, void* self);

  std::string name_;
  std::string error_;
  jack_client_t* client_ = nullptr;
  jack_port_t* lights_ = nullptr;
  jack_port_t* left_ = nullptr;
  jack_port_t* right_ = nullptr;

  // Shared with the process callback, which only tries the lock (a test client may skip a
  // period's MIDI; it never waits).
  mutable std::mutex mutex_;
  jack_port_t* controller_ = nullptr;
  std::vector<std::vector<uint8_t>> queued_;
  std::vector<int64_t> sentFrames_;
  int nextToSend_ = 0;
  std::vector<Event> received_;

  static constexpr std::size_t kRecordFrames = 48000 * 60;
  std::vector<float> record_[2];
  std::atomic<bool> recording_{false};
  std::atomic<uint64_t> recordStart_{0};
  std::atomic<std::size_t> recorded_{0};
};

}  // namespace miditest
