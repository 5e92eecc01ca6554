/*
 * Carries the clock's time-keeping choices between a set's JSON, a plain SyncSettings value and
 * the live SyncModel. Loading goes from ReadSyncSettings to ApplySyncSettings, saving from
 * SettingsOf to WriteSyncSettings. Reading judges each field by itself, so one bad field does not
 * cost the others. Refusals become lines in the caller's list, which may be null.
 */
#include "sync/SyncSettings.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "sync/MidiClockScheduler.h"

namespace timesync {

SyncSettings ReadSyncSettings(const QJsonObject& clock, QStringList* problems) {
  SyncSettings s;
  // Only a missing key is undefined: a JSON null counts as present and is reported as not
  // understood.
  const QJsonValue source = clock.value(QStringLiteral("source"));
  if (!source.isUndefined()) {
    ClockSource parsed;
    if (source.isString() && SourceFromName(source.toString().toStdString(), &parsed)) {
      s.source = parsed;
    } else if (problems != nullptr) {
      problems->append(
          QStringLiteral("The clock's source is not \"internal\", \"jack\" or "
                         "\"midi\": the clock stays internal."));
    }
  }
  const QJsonValue master = clock.value(QStringLiteral("timebaseMaster"));
  if (!master.isUndefined()) {
    if (master.isBool()) {
      s.timebaseMaster = master.toBool();
    } else if (problems != nullptr) {
      problems->append(QStringLiteral("\"timebaseMaster\" is not true or false: it is left off."));
    }
  }
  const QJsonValue offset = clock.value(QStringLiteral("clockOutOffsetMs"));
  if (!offset.isUndefined()) {
    if (offset.isDouble() && std::isfinite(offset.toDouble())) {
      // A number beyond the scheduler's range is pulled to the nearest limit without a line in
      // `problems`.
      s.clockOutOffsetMs = std::clamp(offset.toDouble(), -MidiClockScheduler::kMaxOffsetMs,
                                      MidiClockScheduler::kMaxOffsetMs);
    } else if (problems != nullptr) {
      problems->append(QStringLiteral("\"clockOutOffsetMs\" is not a number: it is left at 0."));
    }
  }
  return s;
}

void WriteSyncSettings(const SyncSettings& settings, QJsonObject* clock) {
  clock->insert(QStringLiteral("source"), QString::fromLatin1(SourceName(settings.source)));
  clock->insert(QStringLiteral("timebaseMaster"), settings.timebaseMaster);
  clock->insert(QStringLiteral("clockOutOffsetMs"), settings.clockOutOffsetMs);
}

SyncSettings SettingsOf(const SyncModel& model) {
  SyncSettings s;
  s.source = model.Source();
  // The wish is saved, not the role held now, so a set saved while another client is master still
  // asks for it.
  s.timebaseMaster = model.TimebaseMasterWanted();
  s.clockOutOffsetMs = model.ClockOutOffsetMs();
  return s;
}

void ApplySyncSettings(const SyncSettings& settings, SyncModel* model, QStringList* problems) {
  model->SetClockOutOffsetMs(settings.clockOutOffsetMs);
  std::string why = model->SetSource(settings.source);
  if (!why.empty()) {
    // A refused SetSource leaves the earlier source in place; without this step the clock would go
    // on following what was chosen before the set.
    model->SetSource(ClockSource::Internal);
    if (problems != nullptr) problems->append(QString::fromStdString(why));
  }
  why = model->SetTimebaseMaster(settings.timebaseMaster);
  // Waiting for another master to let go is no failure: the role is taken when it is free.
  if (!why.empty() && !model->TimebaseMasterWanted() && problems != nullptr)
    problems->append(QString::fromStdString(why));
}

}  // namespace timesync
