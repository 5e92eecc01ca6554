#pragma once

// The time-keeping fields of a set's "clock" object: "source" ("internal", "jack" or "midi"),
// "timebaseMaster" (true or false) and "clockOutOffsetMs" (a number). Link is never among them:
// it is off unless the user turns it on in this run.
//
// Threads: the UI thread (plain values and Qt's JSON).

#include <QJsonObject>
#include <QStringList>

#include "sync/SyncModel.h"

namespace timesync {

struct SyncSettings {
  ClockSource source = ClockSource::Internal;
  bool timebaseMaster = false;
  double clockOutOffsetMs = 0.0;

  bool operator==(const SyncSettings&) const = default;
};

// Reads the fields from a set's "clock" object; a field that is missing keeps its default, one
// that is not understood keeps it too and adds a line to `problems`.
SyncSettings ReadSyncSettings(const QJsonObject& clock, QStringList* problems);
// Writes the fields into a set's "clock" object (the others in it are left alone).
void WriteSyncSettings(const SyncSettings& settings, QJsonObject* clock);

// The model's choices, to be saved.
SyncSettings SettingsOf(const SyncModel& model);
// Puts a set's choices into the model; what cannot be had on this machine (JACK choices without
// JACK) is refused with the reason in `problems`, and the clock stays internal.
void ApplySyncSettings(const SyncSettings& settings, SyncModel* model, QStringList* problems);

}  // namespace timesync
