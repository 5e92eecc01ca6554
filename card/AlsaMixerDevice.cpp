// The system mixer: the ALSA simple mixer of the "default" control device (AlsaCard), with the
// program's own output standing in for what ALSA lacks: the wave-out level where the card has no
// "PCM", and always the wave-out peak meter (ALSA has no meter).
//
// The UI thread never waits on the card. A plugin may block for ever (one whose sound server died
// can wait in its own event loop for an answer that never comes), so a worker thread of its own
// opens the control device, makes every call and watches the descriptors. It keeps a snapshot of
// the card's controls (which exist, their raw ranges and values), read again whenever the card
// tells of a change and after each of its own writes. The UI thread answers lookups and reads from
// the snapshot, and posts its writes: the snapshot shows a written value at once (computed as the
// card computes it, so a read after a write sees what the card will hold), and the worker writes
// the newest value of each control when it gets to it, the controls in the order of their latest
// writes. The meter reads the program's own output directly.
//
// A device that hangs up or fails is closed by its worker before any further call reaches it, and
// the snapshot empties with it (posted writes not yet made are dropped). A worker inside a card
// call for longer than kStuckCallMs is abandoned with its handle, and a fresh worker opens the
// device again in the background; a (re)opened device's values reach the controls as a change
// notice would. While no control device is open, the mixer offers only what the program's own
// output gives.
//
// The worker and the UI thread share a Session (held by both, so an abandoned worker that wakes
// up late still finds it). Its mutex is never held across a card call, so the UI thread takes it
// only for as long as copying a few values takes. Writes go in through `pending` and a wake-up;
// changes and (re)openings go out through `news`, an eventfd watched from the event loop.

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "card/AlsaCard.h"
#include "card/ControlState.h"
#include "card/MixerDevice.h"
#include "sound/render/MixerPort.h"

namespace card {
namespace {

constexpr uint32_t kSpeakersLineId = 1;
constexpr uint32_t kWaveLineId = 2;

// The program's output is stereo.
constexpr uint32_t kProgramOutputChannels = 2;

// The controls the card may have, in the order the snapshot holds them.
constexpr std::array<uint32_t, 5> kCardControls = {kSpeakerVolumeId, kSpeakerMuteId, kBassId,
                                                   kTrebleId, kWaveVolumeId};
using CardState = std::array<ControlState, kCardControls.size()>;

std::optional<std::size_t> SlotOf(uint32_t controlId) {
  for (std::size_t i = 0; i < kCardControls.size(); ++i) {
    if (kCardControls[i] == controlId) return i;
  }
  return std::nullopt;
}

// A worker inside one card call for longer than this is taken for stuck for good.
constexpr int64_t kStuckCallMs = 2000;
// How long start-up waits for the first opening of the control device. A sound server that is
// frozen or slow holds the opening up inside its plugin for as long as it does; the master window
// comes up meanwhile, and the card's values reach the controls when the opening lands, as a
// change notice would.
constexpr std::chrono::milliseconds kFirstOpenDeadline{200};
// How long the program's end gives the worker to close the control device itself.
constexpr std::chrono::milliseconds kEndDeadline{250};
// How often a worker without a control device tries to open one.
constexpr int kRetryMs = 500;
// An opening that takes longer than this is taken for stuck, and a fresh worker tries instead.
constexpr int64_t kStuckOpeningMs = 3000;
// Abandoned workers are never joined; while this many are still stuck, no fresh one is started
// (one is, once some of them have ended: a frozen server that moves again lets its openings go).
constexpr std::size_t kMaxAbandonedWorkers = 16;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Signal(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) return;  // the counter is full: already signalled
}

void Drain(int fd) {
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0) return;  // nothing pending
}

// A write the UI thread has posted and the worker has not yet taken.
struct PendingWrite {
  uint32_t controlId = 0;
  std::vector<int32_t> values;
};

struct Session {
  Session()
      : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        newsFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Session() {
    if (wakeFd >= 0) close(wakeFd);
    if (newsFd >= 0) close(newsFd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const int wakeFd;  // UI -> worker: writes wait, or the worker is to end
  const int newsFd;  // worker -> UI: changes or an opening wait

  std::mutex mutex;
  std::condition_variable finished;
  bool ending = false;            // the UI side has let go of this worker
  bool attached = false;          // the worker holds an open control device
  bool openedNews = false;        // it has opened one since the UI last looked
  std::vector<uint32_t> changed;  // controls changed since the UI last looked
  // The card as the worker last read it, with the posted writes on top.
  CardState card;
  // Posted writes, at most one per control (the newest), oldest first.
  std::deque<PendingWrite> pending;
  uint32_t writing = 0;  // the control whose write the worker is making, else 0
  bool firstAttemptDone = false;
  bool workerEnded = false;
  std::atomic<int64_t> openingSince{0};  // when an opening began that has not returned, else 0
  std::atomic<int64_t> busySince{0};     // when a card call began that has not returned, else 0
};

void Post(Session& s) {
  Signal(s.newsFd);
}

// Marks the worker as inside a card call for as long as it lives.
class InCardCall {
 public:
  explicit InCardCall(Session& s) : s_(s) { s_.busySince = NowMs(); }
  ~InCardCall() { s_.busySince = 0; }
  InCardCall(const InCardCall&) = delete;
  InCardCall& operator=(const InCardCall&) = delete;

 private:
  Session& s_;
};

CardState ReadCard(const AlsaCard& card) {
  CardState read;
  for (std::size_t i = 0; i < kCardControls.size(); ++i) read[i] = card.State(kCardControls[i]);
  return read;
}

// Takes what the worker read of the card into the snapshot (the session's lock held), except for
// controls with a write not yet made: they show the written value until the card has it.
void TakeIn(Session& s, const CardState& read) {
  for (std::size_t i = 0; i < kCardControls.size(); ++i) {
    const uint32_t id = kCardControls[i];
    const bool posted =
        id == s.writing || std::any_of(s.pending.begin(), s.pending.end(),
                                       [id](const PendingWrite& w) { return w.controlId == id; });
    if (!posted) s.card[i] = read[i];
  }
}

// The worker: opens the control device (again and again while there is none), waits on its
// descriptors and on the UI's wake-ups, keeps the snapshot and makes the posted writes.
void Work(std::shared_ptr<Session> s) {
  std::unique_ptr<AlsaCard> card;
  int64_t nextAttempt = 0;
  // The UI stops seeing the device first; then it is closed.
  auto lose = [&] {
    {
      std::lock_guard lock(s->mutex);
      s->attached = false;
      s->card = CardState{};
      s->pending.clear();
      s->writing = 0;
    }
    InCardCall call(*s);
    card.reset();
    nextAttempt = NowMs() + kRetryMs;
  };
  // Makes the posted writes, oldest first, until none is left or the device is lost.
  auto makeWrites = [&] {
    while (card != nullptr) {
      PendingWrite next;
      {
        std::lock_guard lock(s->mutex);
        if (s->pending.empty()) return;
        next = std::move(s->pending.front());
        s->pending.pop_front();
        s->writing = next.controlId;
      }
      bool hungUp = false;
      CardState read;
      {
        InCardCall call(*s);
        // A device that hung up meanwhile is closed before the write can reach it.
        hungUp = card->HungUp();
        if (!hungUp) {
          card->Write(next.controlId, static_cast<uint32_t>(next.values.size()),
                      next.values.data());
          read = ReadCard(*card);
        }
      }
      if (hungUp) {
        lose();
        return;
      }
      std::lock_guard lock(s->mutex);
      s->writing = 0;
      TakeIn(*s, read);
    }
  };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->ending) break;
    }
    if (card == nullptr && NowMs() >= nextAttempt) {
      s->openingSince = NowMs();
      card = AlsaCard::Open();
      CardState read;
      if (card != nullptr) read = ReadCard(*card);
      s->openingSince = 0;
      std::lock_guard lock(s->mutex);
      s->firstAttemptDone = true;
      if (s->ending) break;
      if (card != nullptr) {
        s->attached = true;
        s->card = read;
        s->openedNews = true;
        Post(*s);
      } else {
        nextAttempt = NowMs() + kRetryMs;
      }
      s->finished.notify_all();
    }

    std::vector<pollfd> fds{{s->wakeFd, POLLIN, 0}};
    if (card != nullptr) {
      const std::vector<pollfd> own = card->Descriptors();
      fds.insert(fds.end(), own.begin(), own.end());
    }
    const int timeout =
        card != nullptr ? -1 : static_cast<int>(std::max<int64_t>(0, nextAttempt - NowMs()));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    // The posted writes first: the card has them before the events that came after them are taken
    // in.
    if ((fds[0].revents & POLLIN) != 0) Drain(s->wakeFd);
    makeWrites();

    if (card != nullptr && fds.size() > 1) {
      const unsigned short revents =
          card->Revents(fds.data() + 1, static_cast<unsigned>(fds.size() - 1));
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        lose();
      } else if ((revents & POLLIN) != 0) {
        std::vector<uint32_t> ids;
        bool ok = false;
        CardState read;
        {
          InCardCall call(*s);
          ok = card->HandleEvents(&ids);
          if (ok) read = ReadCard(*card);
        }
        if (!ok) {
          lose();
        } else {
          // The snapshot holds the new values before anyone is told of them.
          std::lock_guard lock(s->mutex);
          TakeIn(*s, read);
          for (uint32_t id : ids) {
            if (std::find(s->changed.begin(), s->changed.end(), id) == s->changed.end()) {
              s->changed.push_back(id);
            }
          }
          if (!ids.empty()) Post(*s);
        }
      }
    }
  }
  // Let go at the program's end, the worker still makes the writes the window posted last (an
  // abandoned worker's were taken back).
  makeWrites();
  {
    InCardCall call(*s);
    card.reset();
  }
  std::lock_guard lock(s->mutex);
  s->workerEnded = true;
  s->finished.notify_all();
}

class AlsaMixerDevice final : public MixerDevice {
 public:
  explicit AlsaMixerDevice(sound::OutputTap* output) : output_(output) {
    retry_.setInterval(1000);
    QObject::connect(&retry_, &QTimer::timeout, context_.get(), [this] { CheckWorker(); });
  }
  ~AlsaMixerDevice() override {
    Close();
    // At the program's end the worker is given a moment to make the writes posted last and close
    // the control device itself, so that it is not still in ALSA while the process goes down; a
    // stuck one is not waited for.
    std::shared_ptr<Session> last = session_;
    LetWorkerGo(false);
    if (last != nullptr) {
      std::unique_lock lock(last->mutex);
      last->finished.wait_for(lock, kEndDeadline, [&] { return last->workerEnded; });
    }
  }

  // Starts the worker and waits (a while) for its first opening; whether a control device opened.
  bool Start();

  bool Open() override;
  void Close() override;
  bool FindLine(uint32_t componentType, LineInfo* line) override;
  bool FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) override;
  bool ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) override;
  bool WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) override;

 private:
  // Which lines and controls the card has, from the snapshot.
  struct Layout {
    bool speaker = false;
    uint32_t speakerChannels = 0;
    bool speakerSwitch = false;
    bool bass = false;
    bool treble = false;
    uint32_t pcmChannels = 0;  // 0: no "PCM"
  };

  void StartWorker();
  void StartWorkerWhenThereIsRoom();
  void LetWorkerGo(bool dropWrites);
  void Abandon();
  void CheckWorker();
  Layout CurrentLayout();
  // A control as the snapshot has it (not present while no control device is open).
  ControlState CurrentState(uint32_t controlId);
  bool WriteProgramLevel(uint32_t channels, const int32_t* values);
  void TakeNews();
  void Deliver(const std::vector<uint32_t>& ids);

  sound::OutputTap* output_;
  bool open_ = false;
  std::shared_ptr<Session> session_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // The sessions of abandoned workers, while they may still be stuck.
  std::vector<std::shared_ptr<Session>> abandoned_;
  bool waitingForRoom_ = false;  // no worker: too many abandoned ones are still stuck
  QTimer retry_;
  // The levels last written to each joined volume (the UI thread's alone).
  std::map<uint32_t, std::optional<JoinedWrite>> joined_;
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

void AlsaMixerDevice::StartWorker() {
  session_ = std::make_shared<Session>();
  if (session_->wakeFd < 0 || session_->newsFd < 0) {
    session_.reset();
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(session_->newsFd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(),
                   [this] { TakeNews(); });
  std::thread(Work, session_).detach();
  retry_.start();
}

// The worker ends once it sees the flag; it is not waited for (its plugin may never return).
// Posted writes not yet made are made first, unless dropped.
void AlsaMixerDevice::LetWorkerGo(bool dropWrites) {
  retry_.stop();
  joined_.clear();
  if (notifier_ != nullptr) {
    // The notifier may be let go from within its own signal, so it goes through the event loop.
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  if (session_ == nullptr) return;
  {
    std::lock_guard lock(session_->mutex);
    session_->ending = true;
    if (dropWrites) session_->pending.clear();
  }
  Signal(session_->wakeFd);
  session_.reset();
}

// The card's values reach the window again from the fresh worker; writes the stuck one never got
// to are dropped.
void AlsaMixerDevice::Abandon() {
  abandoned_.push_back(session_);
  LetWorkerGo(true);
  StartWorkerWhenThereIsRoom();
}

void AlsaMixerDevice::StartWorkerWhenThereIsRoom() {
  std::erase_if(abandoned_, [](const std::shared_ptr<Session>& s) {
    std::lock_guard lock(s->mutex);
    return s->workerEnded;
  });
  waitingForRoom_ = abandoned_.size() >= kMaxAbandonedWorkers;
  if (waitingForRoom_) {
    retry_.start();  // looked at again until some of them have ended
    return;
  }
  StartWorker();
}

// A worker stuck in a card call or an opening is replaced; the stuck one is left to itself.
void AlsaMixerDevice::CheckWorker() {
  if (waitingForRoom_) {
    StartWorkerWhenThereIsRoom();
    return;
  }
  if (session_ == nullptr) return;
  const int64_t now = NowMs();
  const int64_t opening = session_->openingSince;
  const int64_t busy = session_->busySince;
  if ((opening != 0 && now - opening > kStuckOpeningMs) ||
      (busy != 0 && now - busy > kStuckCallMs)) {
    Abandon();
  }
}

bool AlsaMixerDevice::Start() {
  StartWorker();
  if (session_ == nullptr) return false;
  std::unique_lock lock(session_->mutex);
  session_->finished.wait_for(lock, kFirstOpenDeadline,
                              [this] { return session_->firstAttemptDone; });
  // The first opening is no news: start-up reads the mixer anyway.
  session_->openedNews = false;
  return session_->attached;
}

AlsaMixerDevice::Layout AlsaMixerDevice::CurrentLayout() {
  Layout l;
  if (session_ == nullptr) return l;
  std::lock_guard lock(session_->mutex);
  const CardState& card = session_->card;
  const ControlState& speaker = card[*SlotOf(kSpeakerVolumeId)];
  const ControlState& pcm = card[*SlotOf(kWaveVolumeId)];
  l.speaker = speaker.present;
  l.speakerChannels = static_cast<uint32_t>(speaker.raw.size());
  l.speakerSwitch = card[*SlotOf(kSpeakerMuteId)].present;
  l.bass = card[*SlotOf(kBassId)].present;
  l.treble = card[*SlotOf(kTrebleId)].present;
  l.pcmChannels = pcm.present ? static_cast<uint32_t>(pcm.raw.size()) : 0;
  return l;
}

ControlState AlsaMixerDevice::CurrentState(uint32_t controlId) {
  const std::optional<std::size_t> slot = SlotOf(controlId);
  if (session_ == nullptr || !slot) return {};
  std::lock_guard lock(session_->mutex);
  return session_->card[*slot];
}

bool AlsaMixerDevice::Open() {
  if (open_) return true;
  bool attached = false;
  if (session_ != nullptr) {
    std::lock_guard lock(session_->mutex);
    attached = session_->attached;
  }
  if (!attached && output_ == nullptr) return false;
  open_ = true;
  return true;
}

void AlsaMixerDevice::Close() {
  open_ = false;
}

bool AlsaMixerDevice::FindLine(uint32_t componentType, LineInfo* line) {
  if (!open_) return false;
  const Layout l = CurrentLayout();
  if (componentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) {
    if (!l.speaker) return false;
    line->lineId = kSpeakersLineId;
    line->channels = l.speakerChannels;
    line->controls = 1 + (l.speakerSwitch ? 1 : 0) + (l.bass ? 1 : 0) + (l.treble ? 1 : 0);
    return true;
  }
  if (componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
    if (l.pcmChannels == 0 && output_ == nullptr) return false;
    line->lineId = kWaveLineId;
    line->channels = l.pcmChannels != 0 ? l.pcmChannels : kProgramOutputChannels;
    line->controls = output_ != nullptr ? 2 : 1;
    return true;
  }
  return false;
}

bool AlsaMixerDevice::FindControl(uint32_t lineId, uint32_t controlType, uint32_t* controlId) {
  if (!open_) return false;
  uint32_t found = 0;
  if (lineId == kSpeakersLineId) {
    const Layout l = CurrentLayout();
    if (!l.speaker) return false;
    if (controlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
      found = kSpeakerVolumeId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_MUTE && l.speakerSwitch) {
      found = kSpeakerMuteId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_BASS && l.bass) {
      found = kBassId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_TREBLE && l.treble) {
      found = kTrebleId;
    }
  } else if (lineId == kWaveLineId) {
    if (controlType == MIXERCONTROL_CONTROLTYPE_PEAKMETER && output_ != nullptr) {
      found = kWavePeakId;
    } else if (controlType == MIXERCONTROL_CONTROLTYPE_VOLUME &&
               (output_ != nullptr || CurrentLayout().pcmChannels != 0)) {
      found = kWaveVolumeId;
    }
  }
  if (found == 0) return false;
  *controlId = found;
  return true;
}

bool AlsaMixerDevice::ReadValues(uint32_t controlId, uint32_t channels, int32_t* values) {
  if (!open_ || channels == 0) return false;
  if (controlId == kWavePeakId) {
    if (output_ == nullptr) return false;
    const uint32_t pcmChannels = CurrentLayout().pcmChannels;
    const uint32_t waveChannels = pcmChannels != 0 ? pcmChannels : kProgramOutputChannels;
    if (channels != 1 && channels != waveChannels) return false;
    int32_t left = 0;
    int32_t right = 0;
    output_->TakePeak(&left, &right);
    // The meter's scale ends at 32767; the output's full scale is 32768.
    left = std::min(left, 32767);
    right = std::min(right, 32767);
    if (channels == 1) {
      values[0] = std::max(left, right);
      return true;
    }
    std::fill(values, values + channels, 0);
    values[0] = left;
    values[1] = right;
    return true;
  }
  const ControlState state = CurrentState(controlId);
  if (state.present) {
    std::vector<int32_t> read(channels);
    if (!ReadLevels(state, joined_[controlId], channels, read.data())) return false;
    std::copy(read.begin(), read.end(), values);
    return true;
  }
  joined_.erase(controlId);
  // The wave-out level of a card without "PCM", or of no card: the program's own.
  if (controlId == kWaveVolumeId && output_ != nullptr) {
    if (channels != 1 && channels != kProgramOutputChannels) return false;
    std::fill(values, values + channels, static_cast<int32_t>(output_->OutputLevel()));
    return true;
  }
  return false;
}

bool AlsaMixerDevice::WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) {
  if (!open_ || channels == 0 || controlId == kWavePeakId) return false;
  const std::optional<std::size_t> slot = SlotOf(controlId);
  if (session_ != nullptr && slot) {
    Session& s = *session_;
    std::unique_lock lock(s.mutex);
    ControlState& state = s.card[*slot];
    if (state.present) {
      // The snapshot shows the write at once; the worker makes it when it gets to it.
      std::optional<JoinedWrite>& kept = joined_[controlId];
      if (!ApplyWrite(state, kept, channels, values)) return false;
      // The newest value of a control replaces one not yet written, and goes to the back.
      std::erase_if(s.pending,
                    [controlId](const PendingWrite& w) { return w.controlId == controlId; });
      s.pending.push_back({controlId, std::vector<int32_t>(values, values + channels)});
      lock.unlock();
      Signal(s.wakeFd);
      return true;
    }
  }
  joined_.erase(controlId);
  // The wave-out level of a card without "PCM", or of no card: the program's own.
  if (controlId == kWaveVolumeId && output_ != nullptr) return WriteProgramLevel(channels, values);
  return false;
}

bool AlsaMixerDevice::WriteProgramLevel(uint32_t channels, const int32_t* values) {
  if (channels != 1 && channels != kProgramOutputChannels) return false;
  // One level for the whole output: the loudest of the values given.
  const int32_t level = std::clamp(*std::max_element(values, values + channels), 0, 65535);
  if (level != output_->OutputLevel()) {
    output_->SetOutputLevel(static_cast<uint16_t>(level));
    // The program's own level has no ALSA event; tell of it through the event loop alike.
    QMetaObject::invokeMethod(
        context_.get(), [this] { Deliver({kWaveVolumeId}); }, Qt::QueuedConnection);
  }
  return true;
}

void AlsaMixerDevice::TakeNews() {
  if (session_ == nullptr) return;
  Drain(session_->newsFd);
  std::vector<uint32_t> ids;
  bool opened = false;
  {
    std::lock_guard lock(session_->mutex);
    ids.swap(session_->changed);
    opened = session_->openedNews;
    session_->openedNews = false;
  }
  // A control device opened again: its values reach the controls as a change would.
  if (opened) {
    joined_.clear();
    ids = {kSpeakerVolumeId, kSpeakerMuteId, kBassId, kTrebleId, kWaveVolumeId};
  }
  // Told from the event loop, with no lock held: the listener may read and write the mixer.
  Deliver(ids);
}

void AlsaMixerDevice::Deliver(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    if (!open_) return;
    if (OnControlChange) OnControlChange(id);
  }
}

// alsa-lib prints its own errors to stderr; a missing mixer is an expected state for this
// program (it then runs without one), not something to tell the user on the terminal.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::unique_ptr<MixerDevice> OpenSystemMixerDevice(sound::OutputTap* programOutput) {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  auto device = std::make_unique<AlsaMixerDevice>(programOutput);
  // Without a control device there is still the program's own output to offer (its level and
  // its meter), and the device keeps trying to open one.
  if (!device->Start() && programOutput == nullptr) return nullptr;
  return device;
}

}  // namespace card
