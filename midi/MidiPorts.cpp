#include "midi/MidiPorts.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "midi/Patchbay.h"
#include "sound/output/JackClients.h"

namespace midi {

namespace {

const char* const kInPort = "control in";
const char* const kOutPort = "control out";
constexpr unsigned int kRtMidiQueue = 4;
// The longest the ports' end waits for their closing.
constexpr std::chrono::milliseconds kCloseWithin{200};

struct Closing {
  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
};

// RtMidi's complaints become the ports' error text rather than lines on the terminal. They come
// while the ports open or send, with portsMutex_ held or on the UI thread before the keeper runs.
void KeepError(RtMidiError::Type type, const std::string& text, void* where) {
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
  *static_cast<std::string*>(where) = text;
}

}  // namespace

QString MidiPorts::ApiName(Api api) {
  return api == Api::Jack ? QStringLiteral("JACK") : QStringLiteral("the ALSA sequencer");
}

MidiPorts::MidiPorts(Api api, const QString& clientName, QObject* parent)
    : QObject(parent), api_(api), clientName_(clientName.toStdString()) {
  const std::string prefix = clientName_;
  std::string why;
  // The patchbay's client comes first: it tells whether the MIDI system is there at all, before
  // RtMidi, which warns on the terminal about a missing one and may not survive it.
  patchbay_ =
      api == Api::Jack ? Patchbay::OnJack(prefix, &why) : Patchbay::OnAlsaSequencer(prefix, &why);
  if (!patchbay_) {
    error_ = QString::fromStdString(why);
    return;
  }
  if (!OpenPorts(&why)) {
    error_ = QStringLiteral("RtMidi could not open the ports: ") + QString::fromStdString(why);
    patchbay_.reset();
    return;
  }

  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
  connect(wake_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  open_ = true;
  keeper_ = std::thread([this] { KeepConnected(); });
}

bool MidiPorts::OpenPorts(std::string* error) {
  rtMidiError_.clear();
  // On JACK the two ports are clients of their own, opened with the program's other clients.
  std::unique_lock<std::mutex> clients;
  if (api_ == Api::Jack) {
    clients = std::unique_lock<std::mutex>(sound::JackClients::Lock());
    if (!sound::JackClients::MayOpen()) {
      *error = "the clients of the JACK server that went away are still closing";
      return false;
    }
    sound::JackClients::Hold();
    holdsJackClients_ = true;
  }
  try {
    const RtMidi::Api rtApi = api_ == Api::Jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
    // Messages reach the callback, never RtMidi's own queue: the queue is kept small, since the
    // ports of a JACK server that went away are left behind with it.
    in_ = std::make_unique<RtMidiIn>(rtApi, clientName_ + " in", kRtMidiQueue);
    in_->setErrorCallback(&KeepError, &rtMidiError_);
    // Notes and controllers only: system exclusive, timing and active sensing stay out.
    in_->ignoreTypes(true, true, true);
    in_->setCallback(&MidiPorts::Arrived, this);
    in_->openVirtualPort(kInPort);
    out_ = std::make_unique<RtMidiOut>(rtApi, clientName_ + " out");
    out_->setErrorCallback(&KeepError, &rtMidiError_);
    out_->openVirtualPort(kOutPort);
  } catch (const RtMidiError& e) {
    rtMidiError_ = e.getMessage();
  }
  if (rtMidiError_.empty() && in_ && out_) return true;
  *error = rtMidiError_;
  if (clients.owns_lock()) clients.unlock();
  ClosePorts();
  return false;
}

void MidiPorts::ClosePorts() {
  std::unique_lock<std::mutex> clients;
  if (holdsJackClients_) clients = std::unique_lock<std::mutex>(sound::JackClients::Lock());
  // The input's callback ends with the port's closing, before anything it writes to goes.
  if (in_) {
    in_->cancelCallback();
    in_->closePort();
  }
  in_.reset();
  out_.reset();
  if (holdsJackClients_) sound::JackClients::Release();
  holdsJackClients_ = false;
}

MidiPorts::~MidiPorts() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  // Nothing of the ports reaches this object from here on.
  if (in_) in_->cancelCallback();
  // The ports and the patchbay close on a thread of their own: a JACK server that is frozen
  // answers no close (and holds up the program's other clients' closes), and the program's end
  // waits on it for a moment at most. A close still stuck then is left to end with the process.
  auto closing = std::make_shared<Closing>();
  std::thread closer([closing, in = std::move(in_), out = std::move(out_),
                      patchbay = std::move(patchbay_), holds = holdsJackClients_]() mutable {
    {
      std::unique_lock<std::mutex> clients;
      if (holds) clients = std::unique_lock<std::mutex>(sound::JackClients::Lock());
      if (in) in->closePort();
      in.reset();
      out.reset();
      if (holds) sound::JackClients::Release();
    }
    patchbay.reset();
    const std::lock_guard<std::mutex> lock(closing->mutex);
    closing->done = true;
    closing->closed.notify_all();
  });
  std::unique_lock<std::mutex> lock(closing->mutex);
  if (closing->closed.wait_for(lock, kCloseWithin, [&] { return closing->done; })) {
    lock.unlock();
    closer.join();
  } else {
    closer.detach();
  }
  wake_.reset();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void MidiPorts::Arrived(double, std::vector<unsigned char>* message, void* context) {
  auto* self = static_cast<MidiPorts*>(context);
  if (message == nullptr || message->size() < 2) return;
  const std::size_t head = self->head_.load(std::memory_order_relaxed);
  if (head - self->tail_.load(std::memory_order_acquire) >= kRingSize) return;  // full: dropped
  Slot& slot = self->ring_[head % kRingSize];
  slot.size = static_cast<uint8_t>(std::min<std::size_t>(message->size(), 3));
  for (std::size_t i = 0; i < slot.size; ++i) slot.bytes[i] = (*message)[i];
  self->head_.store(head + 1, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(self->wakeFd_, &one, sizeof one);
}

void MidiPorts::Drain() {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  while (tail != head_.load(std::memory_order_acquire)) {
    const Slot slot = ring_[tail % kRingSize];
    tail_.store(++tail, std::memory_order_release);
    if (OnMessage) OnMessage(slot.bytes, slot.size);
  }
}

void MidiPorts::Send(const uint8_t* bytes, std::size_t size) {
  if (!open_) return;
  // While the ports are being opened again the message is dropped: the UI never waits.
  const std::unique_lock<std::mutex> lock(portsMutex_, std::try_to_lock);
  if (!lock.owns_lock() || !out_) return;
  try {
    out_->sendMessage(bytes, size);
  } catch (const RtMidiError&) {
    // A lost output drops the message: lights are a courtesy, never a reason to stop.
  }
}

QStringList MidiPorts::Sources() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sources_;
}

QStringList MidiPorts::WantedSources() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return wanted_;
}

void MidiPorts::SetWantedSources(const QStringList& names) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const QString& name : wanted_)
      if (!names.contains(name)) dropped_.append(name);
    for (const QString& name : names) dropped_.removeAll(name);
    wanted_ = names;
  }
  stopCv_.notify_all();  // connect at once rather than at the next round
}

void MidiPorts::KeepConnected() {
  bool reopenPending = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const QStringList wanted = wanted_;
    const QStringList dropped = dropped_;
    dropped_.clear();
    lock.unlock();

    // The server went away (the patchbay's client went with it): the ports' clients are closed
    // now, before any client of the program opens on a new server (see sound::JackClients); they
    // are opened again, here, once a server is back.
    if (holdsJackClients_ && !patchbay_->Present()) {
      const std::lock_guard<std::mutex> ports(portsMutex_);
      ClosePorts();
      reopenPending = true;
    }
    reopenPending = patchbay_->TakeReturn() || reopenPending;
    if (reopenPending && patchbay_->Present()) {
      const std::lock_guard<std::mutex> ports(portsMutex_);
      ClosePorts();
      std::string why;
      reopenPending = !OpenPorts(&why);  // tried again at the next round
      if (!reopenPending) ++reopens_;
    }

    QStringList seen;
    for (const std::string& name : patchbay_->Sources()) seen.append(QString::fromStdString(name));
    for (const QString& name : dropped) patchbay_->Disconnect(name.toStdString());
    for (const QString& name : wanted) {
      if (!seen.contains(name)) continue;
      const std::string source = name.toStdString();
      if (!patchbay_->Connected(source) && patchbay_->Connect(source)) ++connectionsMade_;
    }

    lock.lock();
    sources_ = seen;
    stopCv_.wait_for(lock, std::chrono::milliseconds(kKeepEveryMs),
                     [&] { return stopping_ || !dropped_.isEmpty() || wanted_ != wanted; });
  }
}

}  // namespace midi
