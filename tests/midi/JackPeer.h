#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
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
  // Whether lights arrived faster than Received() took them and some were lost.
  bool LightsLost() const { return lightsLost_.load(); }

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
  bool Open();
  // Whether the process callback runs `count` more periods within `limit`.
  bool PeriodsPass(uint64_t count, std::chrono::milliseconds limit) const;
  void Close();

  std::string name_;
  std::string error_;
  jack_client_t* client_ = nullptr;
  jack_port_t* lights_ = nullptr;
  jack_port_t* left_ = nullptr;
  jack_port_t* right_ = nullptr;

  // The process callback takes no lock, so it never skips a period: a skipped period would lose
  // the lights that arrived in it (a MIDI port's buffer lasts one period) and leave the
  // controller's buffer uncleared. What it shares it shares through single-writer slots.
  static constexpr std::size_t kMessageBytes = 16;  // longer messages are cut: tests send 3
  struct Message {
    uint8_t size = 0;
    uint8_t bytes[kMessageBytes] = {};
  };
  static constexpr std::size_t kMaxSent = 4096;
  static constexpr std::size_t kLightSlots = 1024;

  // To the controller: the test thread fills a slot, then publishes the count.
  std::atomic<jack_port_t*> controller_{nullptr};
  std::array<Message, kMaxSent> outgoing_;
  std::atomic<int> queuedCount_{0};
  std::array<std::atomic<int64_t>, kMaxSent> sentFrames_;
  int nextToSend_ = 0;               // the callback's own
  std::atomic<uint64_t> cycles_{0};  // periods run, so that a port is dropped only between them

  // From the lights: a ring the callback writes and Received() drains.
  struct Light {
    uint64_t frame = 0;
    Message message;
  };
  std::array<Light, kLightSlots> lightRing_;
  std::atomic<std::size_t> lightHead_{0};
  mutable std::atomic<std::size_t> lightTail_{0};  // advanced by Received()
  std::atomic<bool> lightsLost_{false};
  mutable std::mutex mutex_;  // test-thread callers only
  mutable std::vector<Event> received_;

  static constexpr std::size_t kRecordFrames = 48000 * 60;
  std::vector<float> record_[2];
  std::atomic<bool> recording_{false};
  std::atomic<uint64_t> recordStart_{0};
  std::atomic<std::size_t> recorded_{0};
};

}  // namespace miditest
