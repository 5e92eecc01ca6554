/*
 * Fills the two binding hooks of a SetSession with the MIDI export and restore calls.
 */
#include "app/SetMidiBindings.h"

#include <QJsonObject>

#include "app/SetSession.h"
#include "midi/MidiControl.h"
#include "module/ModuleForm.h"

namespace app {

void CarryMidiBindingsInSets(SetSession& sets) {
  sets.CaptureMidiBindings = [](module::TModuleForm& form) {
    const QJsonValue bindings = midi::ExportBindings(form);
    // Null and an empty object both become Undefined, for which SetToJson writes no key and
    // ApplySettings skips the restore.
    const bool none = bindings.isNull() || (bindings.isObject() && bindings.toObject().isEmpty());
    return none ? QJsonValue(QJsonValue::Undefined) : bindings;
  };
  sets.ApplyMidiBindings = [](module::TModuleForm& form, const QJsonValue& bindings) {
    midi::RestoreBindings(form, bindings);
  };
}

}  // namespace app
