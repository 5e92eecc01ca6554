#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RtMidiIn;
class RtMidiOut;

namespace midi {

class Patchbay;

// The program's two MIDI ports, "control in" and "control out", through RtMidi, on JACK MIDI or
// the ALSA sequencer, and the connections of other programs' and devices' ports to "control in".
//
// Threads: RtMidi calls in on its own thread (on JACK, the MIDI client's process thread, which is
// real-time): the message goes into a lock-free ring and an eventfd wakes the UI thread, which
// takes it out and hands it to OnMessage. Nothing else happens on the library's thread. A thread
// of the ports' own keeps the wanted sources connected: every kKeepEveryMs it lists the readable
// ports and connects those wanted that are there and not connected, so a device that goes away
// and comes back is connected again. When the server goes away (JACK), the same thread closes the
// two ports, and opens them again once it is back.
class MidiPorts : public QObject {
  Q_OBJECT
 public:
  enum class Api { Jack, AlsaSequencer };
  static constexpr int kKeepEveryMs = 200;

  // Opens the ports under clients named `clientName` + " in" and + " out". Never throws: when
  // they cannot be opened, IsOpen is false and Error says why.
  MidiPorts(Api api, const QString& clientName, QObject* parent = nullptr);
  ~MidiPorts() override;

  bool IsOpen() const { return open_; }
  const QString& Error() const { return error_; }
  Api WhichApi() const { return api_; }
  static QString ApiName(Api api);

  // UI thread: runs for every note or controller message that arrived on "control in", in order.
  std::function<void(const uint8_t* bytes, std::size_t size)> OnMessage;
  // UI thread: sends a message on "control out". Does not wait.
  void Send(const uint8_t* bytes, std::size_t size);

  // Readable MIDI ports of other clients, as the patchbay thread last saw them ("client:port").
  QStringList Sources() const;
  // The ports to keep connected to "control in"; ports no longer named are disconnected.
  void SetWantedSources(const QStringList& names);
  QStringList WantedSources() const;
  // Connections made by the patchbay thread so far (first connections and reconnections).
  uint64_t ConnectionsMade() const { return connectionsMade_.load(); }
  // How often the ports were opened again after their server came back.
  uint64_t Reopens() const { return reopens_.load(); }

 private:
  struct Slot {
    uint8_t bytes[3];
    uint8_t size;
  };
  static constexpr std::size_t kRingSize = 1024;  // a power of two

  bool OpenPorts(std::string* error);
  void ClosePorts();
  static void Arrived(double delta, std::vector<unsigned char>* message, void* self);
  void Drain();
  void KeepConnected();

  Api api_;
  std::string clientName_;
  bool open_ = false;
  QString error_;
  // The RtMidi ports: made on the UI thread at start-up, made again by the keeper when their
  // server comes back; Send only tries the lock.
  std::mutex portsMutex_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
  std::string rtMidiError_;
  // Whether the ports are clients the program holds on JACK (see sound::JackClients).
  bool holdsJackClients_ = false;
  std::atomic<uint64_t> reopens_{0};

  std::array<Slot, kRingSize> ring_{};
  std::atomic<std::size_t> head_{0};  // written by the library's thread
  std::atomic<std::size_t> tail_{0};  // written by the UI thread
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> wake_;

  std::unique_ptr<Patchbay> patchbay_;
  mutable std::mutex mutex_;  // guards the three lists below
  QStringList sources_;
  QStringList wanted_;
  QStringList dropped_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::atomic<uint64_t> connectionsMade_{0};
  std::thread keeper_;
};

}  // namespace midi
