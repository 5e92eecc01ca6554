#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>

namespace midi {

// One channel message of the kinds a control can be bound to.
struct Message {
  enum class Kind { NoteOn, NoteOff, Controller };
  Kind kind = Kind::Controller;
  int channel = 0;  // 0..15
  int number = 0;   // note or controller number, 0..127
  int value = 0;    // velocity or controller value, 0..127

  // Notes and controllers from raw bytes (a note-on of velocity 0 is a note-off); nothing for
  // every other message.
  static std::optional<Message> Parse(const uint8_t* bytes, std::size_t size);
};

// What a control is bound to: a note or a controller on a channel, and whether pickup holds.
struct Binding {
  enum class Kind { Note, Controller };
  Kind kind = Kind::Controller;
  int channel = 0;  // 0..15
  int number = 0;   // 0..127
  bool pickup = true;

  bool operator==(const Binding&) const = default;
  // The message a binding is learnt from.
  static Binding From(const Message& message);
  // "CC 7, channel 1" / "note 36, channel 10", for menus.
  QString Describe() const;
};

// A window's bindings by control name. As JSON: {"VolumeF": {"type": "cc", "channel": 1,
// "number": 7, "pickup": true}, ...} with channels counted from 1; entries that do not read as a
// binding are left out when read.
using BindingMap = std::map<QString, Binding>;
QJsonObject ToJson(const BindingMap& bindings);
BindingMap FromJson(const QJsonValue& json);

}  // namespace midi
