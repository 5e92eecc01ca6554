/*
 * Builds the Clock window's controls and ties each one to a handler that passes the user's entry
 * on to the engine's clock or to the sync model. State comes back through two timers: Refresh
 * reads the clock every 30 ms and RefreshSync reads the model every 200 ms. ShowSettings fills the
 * controls in one go, at construction and whenever it is called later. The sync model may be null,
 * so the code that uses it checks for that first. The tempo travels both ways, and showingTempo_
 * tells a text written by the program from one typed by the user.
 */
#include "app/ClockForm.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

#include "core/AppError.h"
#include "engine/SampleEngine.h"
#include "sync/MidiClockScheduler.h"
#include "sync/SyncModel.h"
#include "widgets/ErrorBox.h"
#include "widgets/Placing.h"

namespace app {

namespace {

using widgets::MakeButton;
using widgets::MakeField;

constexpr int ClientWidth = 222;
constexpr int ClientHeight = 302;
constexpr int RefreshMs = 30;
constexpr int SyncRefreshMs = 200;  // the sync status changes slowly; its texts are dearer
constexpr int MaxLevel = 100;       // the metronome's level in percent of full scale
// The scheduler's own limit, used both for the field's check and for the range given to MIDI
// control, so the two cannot drift apart.
constexpr int MaxOffsetMs = static_cast<int>(timesync::MidiClockScheduler::kMaxOffsetMs);

// Indexed by the slider's position, which is also cast straight to and from engine::Quantize, so
// the order here has to match that enum.
const QString QuantizeNames[] = {QStringLiteral("OFF"), QStringLiteral("BEAT"),
                                 QStringLiteral("BAR"), QStringLiteral("2 BARS"),
                                 QStringLiteral("4 BARS")};
// In the order of timesync::ClockSource.
const QString SourceNames[] = {QStringLiteral("INTERNAL"), QStringLiteral("JACK"),
                               QStringLiteral("MIDI CLOCK")};

QString OnOff(bool on) {
  return on ? QStringLiteral("ON") : QStringLiteral("OFF");
}

// A tempo as the field shows it: whole BPM plainly, a fraction with up to two places.
QString TempoText(double bpm) {
  // Rounding comes before the test for a whole number, so 119.999 shows as "120", while 120.456
  // becomes 120.46.
  const double rounded = std::round(bpm * 100.0) / 100.0;
  if (rounded == std::floor(rounded)) return QString::number(static_cast<int>(rounded));
  QString text = QString::number(rounded, 'f', 2);
  // One chop is enough: 120.5 is printed as "120.50" and shortened to "120.5", and a text ending
  // in ".00" cannot get here because whole values returned above.
  if (text.endsWith(QLatin1Char('0'))) text.chop(1);
  return text;
}

}  // namespace

QString ClockForm::QuantizeText(int position) {
  // A position outside the table takes the nearest end, so 7 gives "4 BARS" and -1 gives "OFF".
  // The upper bound must follow the table's length.
  return QuantizeNames[std::clamp(position, 0, 4)];
}

QString ClockForm::SourceText(int position) {
  return SourceNames[std::clamp(position, 0, 2)];
}

ClockForm::ClockForm(engine::SampleEngine& engine, timesync::SyncModel* sync)
    : widgets::Form(QStringLiteral("Clock"), ClientWidth, ClientHeight),
      engine_(engine),
      sync_(sync) {
  using widgets::GothicFace;
  using widgets::GothicFont;
  const QFont labelFont = GothicFont(GothicFace::FixedPitch, 11);
  const QFont buttonFont = GothicFont(GothicFace::FixedPitch, 11);
  const QFont fieldFont = GothicFont(GothicFace::FixedPitch, 12);
  const QFont positionFont = GothicFont(GothicFace::FixedPitch, 20);

  // The texts and positions given to the controls below are only starting values. ShowSettings, at
  // the end of this constructor, replaces those the engine holds, and the sync ones too when there
  // is a model.
  Panel1 = new widgets::Panel(this, 2, 2, ClientWidth - 4, ClientHeight - 4);
  QWidget* panel = Panel1;
  TempoL = new widgets::Label(QStringLiteral("TEMPO"), panel, 8, 6, 40, 11, labelFont);
  TempoE = MakeField(QStringLiteral("120"), panel, 6, 20, 52, 20, 6);
  TempoE->setFont(fieldFont);
  Tap = MakeButton(QStringLiteral("TAP"), panel, 60, 19, 36, 22, buttonFont);
  BeatsL = new widgets::Label(QStringLiteral("BEATS"), panel, 106, 6, 40, 11, labelFont);
  BeatsE = MakeField(QStringLiteral("4"), panel, 104, 20, 36, 20, 2);
  BeatsE->setFont(fieldFont);
  CountInL = new widgets::Label(QStringLiteral("COUNT IN"), panel, 150, 6, 60, 11, labelFont);
  CountInE = MakeField(QStringLiteral("0"), panel, 150, 20, 36, 20, 1);
  CountInE->setFont(fieldFont);
  QuantizeL = new widgets::Label(QStringLiteral("QUANTIZE"), panel, 8, 48, 60, 11, labelFont);
  QuantizeF = new widgets::TrackBar(Qt::Horizontal, 0, 4, 2, 1, panel);
  QuantizeF->setGeometry(4, 60, 110, 30);
  QuantizeName = new widgets::Label(QuantizeText(2), panel, 120, 68, 60, 14, labelFont);
  Click = MakeButton(QStringLiteral("CLICK"), panel, 6, 96, 44, 22, buttonFont);
  ClickState = new widgets::Label(QStringLiteral("OFF"), panel, 54, 101, 24, 11, labelFont);
  LevelF = new widgets::TrackBar(Qt::Horizontal, 0, MaxLevel, 50, 10, panel);
  LevelF->setGeometry(78, 92, 92, 30);
  LevelE = MakeField(QStringLiteral("50"), panel, 174, 97, 36, 20, 3);
  StartStop = MakeButton(QStringLiteral("START"), panel, 6, 126, 60, 24, buttonFont);
  Position = new widgets::Label(QStringLiteral("1.1"), panel, 80, 124, 130, 28, positionFont);
  // Keeping time with others.
  SourceL = new widgets::Label(QStringLiteral("SOURCE"), panel, 8, 158, 60, 11, labelFont);
  SourceF = new widgets::TrackBar(Qt::Horizontal, 0, 2, 0, 1, panel);
  SourceF->setGeometry(4, 170, 110, 30);
  SourceName = new widgets::Label(SourceText(0), panel, 120, 178, 96, 14, labelFont);
  Master = MakeButton(QStringLiteral("Timebase master"), panel, 6, 204, 120, 22, buttonFont);
  MasterState = new widgets::Label(OnOff(false), panel, 130, 209, 36, 11, labelFont);
  OffsetL = new widgets::Label(QStringLiteral("CLOCK OUT"), panel, 8, 235, 64, 11, labelFont);
  OffsetE = MakeField(QStringLiteral("0"), panel, 74, 231, 44, 20, 4);
  OffsetUnit = new widgets::Label(QStringLiteral("MS"), panel, 122, 235, 20, 11, labelFont);
  Peers = new widgets::Label(QStringLiteral("0 PEERS"), panel, 150, 235, 66, 11, labelFont);
  Link = MakeButton(QStringLiteral("Link"), panel, 6, 256, 44, 22, buttonFont);
  LinkState = new widgets::Label(OnOff(false), panel, 54, 261, 24, 11, labelFont);
  StartStopSync =
      MakeButton(QStringLiteral("Start/stop sync"), panel, 80, 256, 112, 22, buttonFont);
  StartStopSyncState = new widgets::Label(OnOff(false), panel, 194, 261, 22, 11, labelFont);
  SyncStatus = new widgets::Label(QStringLiteral("Internal clock"), panel, 6, 283, 210, 13,
                                  GothicFont(GothicFace::FixedPitch, 9));

  QWidget* const tabOrder[] = {TempoE, Tap,     BeatsE, CountInE,     QuantizeF,
                               Click,  LevelF,  LevelE, StartStop,    SourceF,
                               Master, OffsetE, Link,   StartStopSync};
  // Each call links one pair, so the loop starts at the second entry and chains the whole array. A
  // new control that takes the focus needs its place in the array.
  for (std::size_t i = 1; i < std::size(tabOrder); ++i)
    QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

  // Wired only after every control exists, because handlers write to other controls, as
  // LevelFChange does to LevelE.
  TempoE->OnChange = [this] { TempoEChange(); };
  // Taken at the press and not at the completed click, so the time measured does not depend on how
  // long the button is held.
  Tap->OnMouseDown = [this] { TapMouseDown(); };
  BeatsE->OnChange = [this] { BeatsEChange(); };
  CountInE->OnChange = [this] { CountInEChange(); };
  QuantizeF->OnChange = [this] { QuantizeFChange(); };
  Click->OnClick = [this] { ClickClick(); };
  LevelF->OnChange = [this] { LevelFChange(); };
  LevelE->OnChange = [this] { LevelEChange(); };
  StartStop->OnClick = [this] { StartStopClick(); };
  SourceF->OnChange = [this] { SourceFChange(); };
  Master->OnClick = [this] { MasterClick(); };
  OffsetE->OnChange = [this] { OffsetEChange(); };
  Link->OnClick = [this] { LinkClick(); };
  StartStopSync->OnClick = [this] { StartStopSyncClick(); };

  // Space starts and stops the clock wherever the focus is in the window: its fields take digits
  // and a point only, and a button under the focus would otherwise take it as a click.
  installEventFilter(this);
  // The search goes down through the panel to all descendants, but only those existing now. A
  // control added after this line would not pass its keys through the filter.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  elapsed_.start();
  // Seconds with a fraction: 1500000000 ns gives 1.5.
  Now = [this] { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; };
  refresh_ = new widgets::Timer(RefreshMs, this);
  refresh_->OnTimer = [this] { Refresh(); };
  refresh_->Start();
  auto* syncRefresh = new widgets::Timer(SyncRefreshMs, this);
  syncRefresh->OnTimer = [this] { RefreshSync(); };
  syncRefresh->Start();
  ShowSettings();
}

bool ClockForm::eventFilter(QObject* watched, QEvent* event) {
  // Releases are caught along with presses, so a focused button does not see half of a key stroke.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
      // Holding Space down sends repeated presses. Those are swallowed without acting, or the
      // clock would flip between running and stopped for as long as the key is held.
      if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) {
        // StartStopClick runs under a guard here because Qt does not support exceptions passing
        // out of an event handler.
        widgets::RunGuarded([this] { StartStopClick(); });
      }
      return true;
    }
  }
  return widgets::Form::eventFilter(watched, event);
}

void ClockForm::ShowSettings() {
  const engine::ClockSettings& s = engine_.Clock.Settings();
  ShowTempo(s.bpm);
  BeatsE->SetNumber(s.beatsPerBar);
  CountInE->SetNumber(s.countInBars);
  QuantizeF->SetPosition(static_cast<int>(s.quantize));
  QuantizeName->setText(QuantizeText(static_cast<int>(s.quantize)));
  ClickState->setText(s.metronome ? QStringLiteral("ON") : QStringLiteral("OFF"));
  // Turns the 16-bit level back into percent. Rounding matters: 50 % is stored as 32767, which
  // comes back as 49.999 and would show as 49 if it were cut off.
  const int level = static_cast<int>(std::lround(s.metronomeLevel * double{MaxLevel} / 65535.0));
  LevelF->SetPosition(level);
  LevelE->SetNumber(level);
  if (sync_ != nullptr) OffsetE->SetNumber(std::lround(sync_->ClockOutOffsetMs()));
  RefreshSync();
  Refresh();
}

// Writing the text runs TempoEChange before SetText returns, and that handler reads the text back.
// The flag must therefore be set around this call alone, or a later typed tempo would be taken for
// one merely shown.
void ClockForm::ShowTempo(double bpm) {
  shownBpm_ = bpm;
  showingTempo_ = true;  // the field's change handler runs inside, nested
  TempoE->SetText(TempoText(bpm));
  showingTempo_ = false;
}

void ClockForm::TempoEChange() {
  // A tempo being typed passes through texts out of range ("1" on the way to "120"): only a
  // tempo in range is taken.
  bool ok = false;
  // The C locale makes the point the decimal sign whatever the user's language, matching what
  // TempoText writes.
  const double bpm = QLocale::c().toDouble(TempoE->Text().trimmed(), &ok);
  // Written as a negated range test so that NaN, which compares false with everything, is turned
  // away too.
  if (!ok || !(bpm >= sound::kClockMinBpm && bpm <= sound::kClockMaxBpm)) return;
  shownBpm_ = bpm;
  // The second argument is true for a typed tempo and false when ShowTempo wrote the field.
  engine_.Clock.SetTempo(bpm, !showingTempo_);
}

void ClockForm::TapMouseDown() {
  // A tap that yields no tempo yet leaves both the clock and the field as they are.
  const std::optional<double> bpm = tap_.Tap(Now());
  if (!bpm) return;
  // Rounded to the two places the field can show, so the clock and the text hold the same tempo.
  const double rounded = std::round(*bpm * 100.0) / 100.0;
  // This call comes first and reports the tempo as set. ShowTempo then runs TempoEChange nested,
  // which sets the same value again, but with false as its second argument.
  engine_.Clock.SetTempo(rounded);
  ShowTempo(rounded);
}

void ClockForm::BeatsEChange() {
  const std::optional<int32_t> beats =
      BeatsE->ValueInRange(static_cast<int32_t>(sound::kClockMinBeatsPerBar),
                           static_cast<int32_t>(sound::kClockMaxBeatsPerBar));
  // An empty, unfinished or out-of-range entry changes nothing: the clock keeps its last accepted
  // meter while the user goes on typing.
  if (!beats) return;
  engine_.Clock.SetBeatsPerBar(static_cast<uint32_t>(*beats));
}

void ClockForm::CountInEChange() {
  const std::optional<int32_t> bars =
      CountInE->ValueInRange(0, static_cast<int32_t>(sound::kClockMaxCountInBars));
  if (!bars) return;
  engine_.Clock.SetCountIn(static_cast<uint32_t>(*bars));
}

void ClockForm::QuantizeFChange() {
  const int position = QuantizeF->Position();
  QuantizeName->setText(QuantizeText(position));
  engine_.Clock.SetQuantize(static_cast<engine::Quantize>(position));
}

void ClockForm::ClickClick() {
  // The new state is worked out from the engine's setting and not from the label, so the toggle
  // stays right if something else switched the metronome.
  const bool on = !engine_.Clock.Settings().metronome;
  engine_.Clock.SetMetronome(on);
  ClickState->setText(on ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

void ClockForm::LevelFChange() {
  const int level = LevelF->Position();
  LevelE->SetNumber(level);
  // Percent to 16 bits in whole numbers: 50 gives 3276750 / 100 = 32767, and 100 gives exactly
  // 65535. The product is at most 6553500, which fits an int. LevelEChange uses the same formula,
  // so either handler sends the clock the same value for the same level.
  engine_.Clock.SetMetronomeLevel(static_cast<uint16_t>(level * 65535 / MaxLevel));
}

void ClockForm::LevelEChange() {
  const std::optional<int32_t> level = LevelE->ValueInRange(0, MaxLevel);
  if (!level) return;
  LevelF->SetPosition(*level);
  engine_.Clock.SetMetronomeLevel(static_cast<uint16_t>(*level * 65535 / MaxLevel));
}

void ClockForm::StartStopClick() {
  if (engine_.Clock.Running()) {
    engine_.Clock.Stop();
  } else {
    engine_.Clock.Start();
  }
  // Shows the new caption and position at once, without waiting for the next timer tick.
  Refresh();
}

void ClockForm::SourceFChange() {
  const int position = SourceF->Position();
  SourceName->setText(SourceText(position));
  if (sync_ == nullptr) return;
  const auto source = static_cast<timesync::ClockSource>(position);
  // When the program moves the slider, in RefreshSync or after a refusal below, the position
  // already equals the model's source. Returning here keeps such a move from asking for the source
  // again.
  if (source == sync_->Source()) return;
  const std::string why = sync_->SetSource(source);
  if (!why.empty()) {
    // Refused: the slider goes back to the source the clock keeps, and the user learns why.
    const int kept = static_cast<int>(sync_->Source());
    // The controls are put back before the throw, since nothing after it runs.
    SourceF->SetPosition(kept);
    SourceName->setText(SourceText(kept));
    throw core::AppError(why);
  }
  RefreshSync();
}

void ClockForm::MasterClick() {
  if (sync_ == nullptr) return;
  const std::string why = sync_->SetTimebaseMaster(!sync_->TimebaseMasterWanted());
  // Done before the possible throw, so the label follows the model after a refusal as well.
  RefreshSync();
  // Waiting for another master to let go is shown in the status line; a refusal is an error.
  if (!why.empty() && !sync_->TimebaseMasterWanted()) throw core::AppError(why);
}

void ClockForm::OffsetEChange() {
  const std::optional<int32_t> ms = OffsetE->ValueInRange(-MaxOffsetMs, MaxOffsetMs);
  if (!ms || sync_ == nullptr) return;
  sync_->SetClockOutOffsetMs(*ms);
}

void ClockForm::LinkClick() {
  if (sync_ == nullptr) return;
  // The tempo set in the clock goes along with the request in both directions, on and off.
  sync_->SetLink(!sync_->Link(), engine_.Clock.Settings().bpm);
  RefreshSync();
}

void ClockForm::StartStopSyncClick() {
  if (sync_ == nullptr) return;
  sync_->SetStartStopSync(!sync_->StartStopSync());
  RefreshSync();
}

void ClockForm::RefreshSync() {
  if (sync_ == nullptr) return;
  const int source = static_cast<int>(sync_->Source());
  // Here and below a control is written only when its value differs, so an idle window is not
  // rewritten five times a second.
  if (SourceF->Position() != source) {
    SourceF->SetPosition(source);
    SourceName->setText(SourceText(source));
  }
  QString master = OnOff(false);
  // Three states: OFF when the role is not wanted, WAIT when it is wanted but not held, ON when it
  // is held.
  if (sync_->TimebaseMasterWanted())
    master = sync_->TimebaseMaster() ? OnOff(true) : QStringLiteral("WAIT");
  if (MasterState->text() != master) MasterState->setText(master);
  const long offset = std::lround(sync_->ClockOutOffsetMs());
  // A field with the focus is left alone so that typing is not overwritten. Once the focus has
  // gone, a number that was refused for its range gives way to the model's offset at the next
  // tick.
  if (!OffsetE->hasFocus() && OffsetE->TryValue() != offset) OffsetE->SetNumber(offset);
  if (LinkState->text() != OnOff(sync_->Link())) LinkState->setText(OnOff(sync_->Link()));
  const QString startStop = OnOff(sync_->StartStopSync());
  if (StartStopSyncState->text() != startStop) StartStopSyncState->setText(startStop);
  const std::size_t peers = sync_->LinkPeers();
  const QString peerText =
      peers == 1 ? QStringLiteral("1 PEER") : QStringLiteral("%1 PEERS").arg(peers);
  if (Peers->text() != peerText) Peers->setText(peerText);
  const QString status = QString::fromStdString(sync_->Status());
  if (SyncStatus->text() != status) SyncStatus->setText(status);
}

void ClockForm::Refresh() {
  // One reading serves the whole update, so caption, position and tempo belong together.
  const engine::ClockView clock = engine_.Clock.Read();
  StartStop->setText(clock.running ? QStringLiteral("STOP") : QStringLiteral("START"));
  QString position = QStringLiteral("%1.%2").arg(clock.bar).arg(clock.beatInBar);
  // During the count-in the beat is negative and rises towards zero. Rounding its size up counts
  // down whole beats: -3.2 shows "-4" and -0.5 shows "-1".
  if (clock.countingIn)
    position = QStringLiteral("-%1").arg(static_cast<int>(std::ceil(-clock.beat)));
  if (Position->text() != position) Position->setText(position);
  // A tempo the clock took from elsewhere (a peer driving it) is shown unless one is being typed;
  // one set here reaches the clock a render later and is shown already.
  if (clock.bpm != toldBpm_) {
    toldBpm_ = clock.bpm;
    // 0.005 is the most that rounding to two places can shift a tempo. A clock at 120.456 against
    // a setting of 120.46 therefore does not count as a change from elsewhere.
    if (std::fabs(clock.bpm - engine_.Clock.Settings().bpm) > 0.005 && !TempoE->hasFocus()) {
      ShowTempo(clock.bpm);
    }
  }
  // Empty until an owner sets it, and the constructor already gets here through ShowSettings, so
  // the test is needed.
  if (OnRefresh) OnRefresh();
}

std::vector<midi::Control> ClockWindowControls(ClockForm& form, engine::SampleEngine& engine) {
  using Kind = midi::Control::Kind;
  // The lit callbacks outlive this call, so they capture these pointers by value. The engine and
  // the sync model must live as long as the returned controls are used.
  engine::ClockControl* clock = &engine.Clock;
  timesync::SyncModel* sync = form.Sync();
  const auto field = [](const QString& name, QWidget* widget, int64_t low, int64_t high) {
    return midi::Control{name, Kind::Field, widget, low, high, {}};
  };
  const auto slider = [](const QString& name, QWidget* widget) {
    return midi::Control{name, Kind::Slider, widget, 0, 0, {}};
  };
  const auto button = [](const QString& name, QWidget* widget, std::function<bool()> lit) {
    return midi::Control{name, Kind::Button, widget, 0, 0, std::move(lit)};
  };
  // The names identify the controls to the MIDI side. TAP has no lit callback because it has no
  // lasting state, and Master lights only while the role is held, not while it shows WAIT. The
  // field limits written as plain numbers have to be kept in step with the sound:: limits the
  // handlers check.
  return {
      field(QStringLiteral("TempoE"), form.TempoE, 20, 300),
      button(QStringLiteral("Tap"), form.Tap, {}),
      field(QStringLiteral("BeatsE"), form.BeatsE, 1, 16),
      field(QStringLiteral("CountInE"), form.CountInE, 0, 2),
      slider(QStringLiteral("QuantizeF"), form.QuantizeF),
      button(QStringLiteral("Click"), form.Click, [clock] { return clock->Settings().metronome; }),
      slider(QStringLiteral("LevelF"), form.LevelF),
      field(QStringLiteral("LevelE"), form.LevelE, 0, MaxLevel),
      button(QStringLiteral("StartStop"), form.StartStop, [clock] { return clock->Running(); }),
      slider(QStringLiteral("SourceF"), form.SourceF),
      button(QStringLiteral("Master"), form.Master,
             [sync] { return sync != nullptr && sync->TimebaseMaster(); }),
      field(QStringLiteral("OffsetE"), form.OffsetE, -MaxOffsetMs, MaxOffsetMs),
      button(QStringLiteral("Link"), form.Link, [sync] { return sync != nullptr && sync->Link(); }),
      button(QStringLiteral("StartStopSync"), form.StartStopSync,
             [sync] { return sync != nullptr && sync->StartStopSync(); }),
  };
}

}  // namespace app
