// The system mixer: the ALSA simple mixer of the "default" control device (AlsaCard), with the
// program's own output standing in for what ALSA lacks: the wave-out level where the card has no
// "PCM", and always the wave-out peak meter (ALSA has no meter).
//
// No ALSA call is made on the UI thread. A plugin may block for ever (one whose sound server died
// can wait in its own event loop for an answer that never comes), so a worker thread of its own
// opens the control device, makes every call and watches the descriptors. The UI thread hands it
// one call at a time and waits at most kCallDeadline. A call not answered by then fails (a write
// still lands when the worker gets to it), and so does every call while the worker is still busy
// with it; a worker busy for longer than kStuckCallMs is abandoned with its handle, and a fresh
// worker opens the device again in the background. A device that hangs up or fails is closed by
// its worker before any further call reaches it. While no control device is open, the mixer
// offers only what the program's own output gives.
//
// The worker and the UI thread share a Session (held by both, so an abandoned worker that wakes
// up late still finds it). Calls go in through `job` and come out through their own shared
// result; changes and (re)openings go out through `news`, an eventfd watched from the event loop.

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mixerdev/AlsaCard.h"
#include "mixerdev/MixerDevice.h"
#include "sound/SoundDevice.h"

namespace mixerdev {
namespace {

constexpr uint32_t kSpeakersLineId = 1;
constexpr uint32_t kWaveLineId = 2;

// The program's output is stereo.
constexpr uint32_t kProgramOutputChannels = 2;

// The card's element behind a control: the speakers', a tone's or "PCM"; null where the card has
// none (for the mute, where the speakers have no playback switch).
snd_mixer_elem_t* ElementOf(AlsaCard& card, uint32_t controlId) {
  switch (controlId) {
    case kSpeakerVolumeId:
      return card.SpeakerElement();
    case kSpeakerMuteId: {
      snd_mixer_elem_t* e = card.SpeakerElement();
      return e != nullptr && snd_mixer_selem_has_playback_switch(e) ? e : nullptr;
    }
    case kBassId:
    case kTrebleId:
      return card.ToneElement(controlId == kBassId);
    case kWaveVolumeId:
      return card.PcmElement();
    default:
      return nullptr;
  }
}

// How long the UI thread waits for one mixer call: well above a sound server's answer on a busy
// machine, well below a stall anyone would notice as a frozen window.
constexpr std::chrono::milliseconds kCallDeadline{250};
// A call that has not returned after this long is taken for stuck for good.
constexpr int64_t kStuckCallMs = 2000;
// How long start-up waits for the first opening of the control device.
constexpr std::chrono::milliseconds kFirstOpenDeadline{2000};
// How often a worker without a control device tries to open one.
constexpr int kRetryMs = 500;
// An opening that takes longer than this is taken for stuck, and a fresh worker tries instead.
constexpr int64_t kStuckOpeningMs = 3000;
// Abandoned workers are never joined; past this many the mixer stops trying again.
constexpr int kMaxAbandonedWorkers = 16;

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

  const int wakeFd;  // UI -> worker: a job waits, or the worker is to end
  const int newsFd;  // worker -> UI: changes or an opening wait

  std::mutex mutex;
  std::condition_variable finished;
  std::function<void(AlsaCard*)> job;  // the one call waiting for the worker
  uint64_t jobsDone = 0;
  uint64_t jobsGiven = 0;
  int64_t givenAt = 0;                   // when the latest call was handed over
  bool ending = false;                   // the UI side has let go of this worker
  bool attached = false;                 // the worker holds an open control device
  bool openedNews = false;               // it has opened one since the UI last looked
  std::vector<uint32_t> changed;         // controls changed since the UI last looked
  std::atomic<int64_t> openingSince{0};  // when an opening began that has not returned, else 0
  bool firstAttemptDone = false;
  bool workerEnded = false;
};

void Post(Session& s) {
  Signal(s.newsFd);
}

// The worker: opens the control device (again and again while there is none), waits on its
// descriptors and on the UI's wake-ups, and runs the jobs.
void Work(std::shared_ptr<Session> s) {
  std::unique_ptr<AlsaCard> card;
  int64_t nextAttempt = 0;
  auto lose = [&] {
    card.reset();
    std::lock_guard lock(s->mutex);
    s->attached = false;
    nextAttempt = NowMs() + kRetryMs;
  };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->ending) break;
    }
    if (card == nullptr && NowMs() >= nextAttempt) {
      s->openingSince = NowMs();
      card = AlsaCard::Open();
      s->openingSince = 0;
      std::lock_guard lock(s->mutex);
      s->firstAttemptDone = true;
      if (s->ending) break;
      if (card != nullptr) {
        s->attached = true;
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

    if (card != nullptr && fds.size() > 1) {
      const unsigned short revents =
          card->Revents(fds.data() + 1, static_cast<unsigned>(fds.size() - 1));
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        lose();
      } else if ((revents & POLLIN) != 0) {
        std::vector<uint32_t> ids;
        if (!card->HandleEvents(&ids)) {
          lose();
        } else if (!ids.empty()) {
          std::lock_guard lock(s->mutex);
          for (uint32_t id : ids) {
            if (std::find(s->changed.begin(), s->changed.end(), id) == s->changed.end()) {
              s->changed.push_back(id);
            }
          }
          Post(*s);
        }
      }
    }

    if ((fds[0].revents & POLLIN) != 0) {
      Drain(s->wakeFd);
      std::function<void(AlsaCard*)> job;
      {
        std::lock_guard lock(s->mutex);
        job = std::move(s->job);
        s->job = nullptr;
      }
      if (job) {
        // A device that hung up meanwhile is closed before the call can reach it.
        if (card != nullptr && card->HungUp()) lose();
        job(card.get());
        std::lock_guard lock(s->mutex);
        ++s->jobsDone;
        s->finished.notify_all();
      }
    }
  }
  card.reset();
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
    // At the program's end the worker is given a moment to close the control device itself, so
    // that it is not still in ALSA while the process goes down; a stuck one is not waited for.
    std::shared_ptr<Session> last = session_;
    LetWorkerGo();
    if (last != nullptr) {
      std::unique_lock lock(last->mutex);
      last->finished.wait_for(lock, kCallDeadline, [&] { return last->workerEnded; });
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
  // What the control device says of the lines and controls; read through one call.
  struct Layout {
    bool speaker = false;
    uint32_t speakerChannels = 0;
    bool speakerSwitch = false;
    bool bass = false;
    bool treble = false;
    uint32_t pcmChannels = 0;  // 0: no "PCM"
  };
  struct Outcome {
    bool ok = false;
    bool reached = false;  // the call reached an open control device
    bool noPcm = false;    // the control device has no "PCM"
    Layout layout;
    std::vector<int32_t> values;
  };

  void StartWorker();
  void LetWorkerGo();
  void Abandon();
  void CheckWorker();
  // Runs a call on the worker and waits up to the deadline. With no control device open the call
  // runs here with a null card. False when the worker did not answer in time.
  bool Call(const std::function<void(AlsaCard*, Outcome&)>& call, Outcome* outcome);
  Layout ReadLayout();
  void TakeNews();
  void Deliver(const std::vector<uint32_t>& ids);

  sound::OutputTap* output_;
  bool open_ = false;
  std::shared_ptr<Session> session_;
  std::unique_ptr<QSocketNotifier> notifier_;
  int abandoned_ = 0;
  QTimer retry_;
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
void AlsaMixerDevice::LetWorkerGo() {
  retry_.stop();
  if (notifier_ != nullptr) {
    // The notifier may be let go from within its own signal, so it goes through the event loop.
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
  }
  if (session_ == nullptr) return;
  {
    std::lock_guard lock(session_->mutex);
    session_->ending = true;
  }
  Signal(session_->wakeFd);
  session_.reset();
}

void AlsaMixerDevice::Abandon() {
  LetWorkerGo();
  ++abandoned_;
  if (abandoned_ <= kMaxAbandonedWorkers) StartWorker();
}

// A worker stuck in a call or an opening is replaced; the stuck one is left to itself.
void AlsaMixerDevice::CheckWorker() {
  if (session_ == nullptr) return;
  const int64_t now = NowMs();
  const int64_t since = session_->openingSince;
  bool stuck = since != 0 && now - since > kStuckOpeningMs;
  {
    std::lock_guard lock(session_->mutex);
    stuck = stuck ||
            (session_->jobsDone < session_->jobsGiven && now - session_->givenAt > kStuckCallMs);
  }
  if (stuck) Abandon();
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

bool AlsaMixerDevice::Call(const std::function<void(AlsaCard*, Outcome&)>& call, Outcome* outcome) {
  auto result = std::make_shared<Outcome>();
  bool attached = false;
  if (session_ != nullptr) {
    std::lock_guard lock(session_->mutex);
    attached = session_->attached;
  }
  if (!attached) {
    call(nullptr, *result);
    *outcome = *result;
    return true;
  }
  Session& s = *session_;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(s.mutex);
    // The worker is still on a call that ran out of time: no call waits behind it.
    if (s.jobsDone < s.jobsGiven) return false;
    // The call and its result are the worker's to touch until it has run it.
    s.job = [call, result](AlsaCard* card) {
      call(card, *result);
      result->reached = card != nullptr;
    };
    ticket = ++s.jobsGiven;
    s.givenAt = NowMs();
  }
  Signal(s.wakeFd);
  std::unique_lock lock(s.mutex);
  if (!s.finished.wait_for(lock, kCallDeadline, [&] { return s.jobsDone >= ticket; })) return false;
  const Outcome copy = *result;
  lock.unlock();
  *outcome = copy;
  return true;
}

AlsaMixerDevice::Layout AlsaMixerDevice::ReadLayout() {
  Outcome outcome;
  Call(
      [](AlsaCard* card, Outcome& o) {
        if (card == nullptr) return;
        Layout& l = o.layout;
        if (snd_mixer_elem_t* speaker = card->SpeakerElement()) {
          l.speaker = true;
          l.speakerChannels = static_cast<uint32_t>(AlsaCard::PlaybackChannels(speaker).size());
          l.speakerSwitch = snd_mixer_selem_has_playback_switch(speaker);
        }
        l.bass = card->ToneElement(true) != nullptr;
        l.treble = card->ToneElement(false) != nullptr;
        if (snd_mixer_elem_t* pcm = card->PcmElement()) {
          l.pcmChannels = static_cast<uint32_t>(AlsaCard::PlaybackChannels(pcm).size());
        }
      },
      &outcome);
  return outcome.layout;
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
  const Layout l = ReadLayout();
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
    const Layout l = ReadLayout();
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
               (output_ != nullptr || ReadLayout().pcmChannels != 0)) {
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
    const uint32_t pcmChannels = ReadLayout().pcmChannels;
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
  Outcome outcome;
  const bool answered = Call(
      [controlId, channels](AlsaCard* card, Outcome& o) {
        if (card == nullptr) return;
        o.values.assign(channels, 0);
        snd_mixer_elem_t* e = ElementOf(*card, controlId);
        if (e == nullptr) {
          o.noPcm = controlId == kWaveVolumeId;
          return;
        }
        o.ok = controlId == kSpeakerMuteId ? AlsaCard::ReadMute(e, channels, o.values.data())
                                           : card->ReadVolume(e, channels, o.values.data());
      },
      &outcome);
  if (!answered) return false;
  if (outcome.ok) {
    std::copy(outcome.values.begin(), outcome.values.end(), values);
    return true;
  }
  // The wave-out level of a card without "PCM", or of no card: the program's own.
  if (controlId == kWaveVolumeId && (!outcome.reached || outcome.noPcm) && output_ != nullptr) {
    if (channels != 1 && channels != kProgramOutputChannels) return false;
    std::fill(values, values + channels, static_cast<int32_t>(output_->OutputLevel()));
    return true;
  }
  return false;
}

bool AlsaMixerDevice::WriteValues(uint32_t controlId, uint32_t channels, const int32_t* values) {
  if (!open_ || channels == 0 || controlId == kWavePeakId) return false;
  Outcome outcome;
  std::vector<int32_t> given(values, values + channels);
  const bool answered = Call(
      [controlId, channels, given](AlsaCard* card, Outcome& o) {
        if (card == nullptr) return;
        snd_mixer_elem_t* e = ElementOf(*card, controlId);
        if (e == nullptr) {
          o.noPcm = controlId == kWaveVolumeId;
          return;
        }
        o.ok = controlId == kSpeakerMuteId ? AlsaCard::WriteMute(e, channels, given.data())
                                           : card->WriteVolume(e, channels, given.data());
      },
      &outcome);
  if (!answered) return false;
  if (outcome.ok) return true;
  if (controlId != kWaveVolumeId || (outcome.reached && !outcome.noPcm) || output_ == nullptr) {
    return false;
  }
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
  if (opened) ids = {kSpeakerVolumeId, kSpeakerMuteId, kBassId, kTrebleId, kWaveVolumeId};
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

}  // namespace mixerdev
