/*
 * Turns a row's plain inputs into the state, words and pixel columns it shows, keeping nothing
 * between calls. ClockViewOf reduces the clock's facts to a clock view; StateOf and WaitingText
 * read such a view, and DetailText uses StateOf to choose between load progress and waiting words.
 */
#include "setwindow/RowView.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/IntegerText.h"

namespace setwindow {

// The order of the tests decides: a shown load wins over a missing sample, and a waiting launch or
// stop wins over playing, so a loop about to stop reads as waiting while it still sounds.
RowState StateOf(const RowView& row) {
  if (row.loadProgress && row.showLoading) return RowState::Loading;
  if (!row.hasSample) return RowState::NoSample;
  if (row.clock.following && row.clock.waiting != ClockView::Waiting::None) {
    return RowState::Waiting;
  }
  if (row.playing) return RowState::Playing;
  // PAUSE keeps the position; PLAY and a load stand at the start.
  return row.position != 0 ? RowState::Paused : RowState::Stopped;
}

QString StateText(RowState state) {
  switch (state) {
    case RowState::NoSample:
      return QStringLiteral("NO SAMPLE");
    case RowState::Stopped:
      return QStringLiteral("STOPPED");
    case RowState::Waiting:
      return QStringLiteral("WAITING");
    case RowState::Playing:
      return QStringLiteral("PLAYING");
    case RowState::Paused:
      return QStringLiteral("PAUSED");
    case RowState::Loading:
      return QStringLiteral("LOADING");
  }
  return {};
}

ClockView ClockViewOf(const LoopClockFacts& facts) {
  ClockView view;
  view.following = facts.following && facts.steps > 0;
  if (!view.following) return view;
  view.beatsPerBar = facts.beatsPerBar;
  view.loopBeats = facts.steps;
  if (facts.waitingLaunch) view.waiting = ClockView::Waiting::Launch;
  // Set after the launch, so a stop wins when both flags are on.
  if (facts.waitingStop) view.waiting = ClockView::Waiting::Stop;
  view.placed = facts.boundaryKnown;
  if (view.placed) {
    const double steps = facts.steps;
    // fmod keeps the sign of its first operand, so a negative boundary is moved up by one pass:
    // with 4 steps, beat -1 becomes 3 and falls at 0.75.
    double within = std::fmod(facts.boundaryBeat, steps);
    if (within < 0) within += steps;
    view.waitingAt = within / steps;
    view.beatsLeft = std::max(0.0, facts.beatsLeft);
  }
  return view;
}

QString WaitingText(const ClockView& clock) {
  if (!clock.following || clock.waiting == ClockView::Waiting::None) return {};
  if (!clock.placed) {
    return clock.waiting == ClockView::Waiting::Launch ? QStringLiteral("starts on the clock")
                                                       : QStringLiteral("stops on the clock");
  }
  // Whole beats still to come, counting the one under way.
  const auto beats = static_cast<long long>(std::ceil(std::max(0.0, clock.beatsLeft) - 1e-9));
  // The small subtraction in the count keeps rounding noise from adding a beat: 2.3 gives 3, and 3
  // plus a trace stays 3.
  const QString what = clock.waiting == ClockView::Waiting::Launch ? QStringLiteral("starts")
                                                                   : QStringLiteral("stops");
  return QStringLiteral("%1 in %2 %3")
      .arg(what)
      .arg(beats)
      .arg(beats == 1 ? QStringLiteral("beat") : QStringLiteral("beats"));
}

QString DetailText(const RowView& row) {
  if (StateOf(row) == RowState::Loading) {
    const auto percent =
        static_cast<int>(std::floor(std::clamp(*row.loadProgress, 0.0, 1.0) * 100.0));
    return QStringLiteral("%1 %").arg(percent);
  }
  return WaitingText(row.clock);
}

int PlayheadColumn(uint32_t position, uint32_t frames, int width) {
  if (frames == 0 || width <= 0) return 0;
  // Multiplied in 64 bits, since a frame number times the width can pass 32 bits.
  const uint64_t column =
      uint64_t{std::min(position, frames - 1)} * static_cast<uint64_t>(width) / frames;
  return static_cast<int>(std::min<uint64_t>(column, static_cast<uint64_t>(width - 1)));
}

std::vector<int> PartColumns(double count, int width) {
  std::vector<int> columns;
  // Written negated so that a NaN count is refused too.
  if (!(count >= 1.0) || width <= 0) return columns;
  // No more marks than would stand two columns apart.
  if (count > width / 2.0) return columns;
  for (int i = 0; i < static_cast<int>(std::ceil(count - 1e-9)); ++i) {
    // For 2.5 parts on 100 columns the marks stand at 0, 40 and 80; the last part is a short one.
    columns.push_back(static_cast<int>(std::floor(i * width / count)));
  }
  return columns;
}

std::optional<int32_t> StepsOf(const QString& stepText) {
  const std::optional<int32_t> steps = core::TryParseInteger(stepText.toStdString());
  if (!steps || *steps < 1) return std::nullopt;
  return steps;
}

}  // namespace setwindow
