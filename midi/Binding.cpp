/*
 * Turns raw MIDI bytes into messages, messages into bindings, and bindings into JSON and back.
 * Messages and bindings count channels from 0, while the JSON and the menu text count them from 1,
 * so the shift by one is made in ToJson, FromJson and Describe.
 */
#include "midi/Binding.h"

namespace midi {

// The first byte carries the kind in its high half and the channel in its low half: 0xB2 7 100
// reads as controller 7 on channel 2 with value 100. Bytes after the third are ignored.
std::optional<Message> Message::Parse(const uint8_t* bytes, std::size_t size) {
  if (size < 3) return std::nullopt;
  const int status = bytes[0] & 0xF0;
  Message m;
  m.channel = bytes[0] & 0x0F;
  m.number = bytes[1] & 0x7F;
  m.value = bytes[2] & 0x7F;
  switch (status) {
    case 0x90:
      m.kind = m.value == 0 ? Kind::NoteOff : Kind::NoteOn;
      return m;
    case 0x80:
      m.kind = Kind::NoteOff;
      return m;
    case 0xB0:
      m.kind = Kind::Controller;
      return m;
    default:
      return std::nullopt;
  }
}

// A note-off gives a note binding too. The value is dropped, and pickup keeps its default of true.
Binding Binding::From(const Message& message) {
  Binding b;
  b.kind = message.kind == Message::Kind::Controller ? Kind::Controller : Kind::Note;
  b.channel = message.channel;
  b.number = message.number;
  return b;
}

QString Binding::Describe() const {
  return QStringLiteral("%1 %2, channel %3")
      .arg(kind == Kind::Note ? QStringLiteral("note") : QStringLiteral("CC"))
      .arg(number)
      .arg(channel + 1);
}

QJsonObject ToJson(const BindingMap& bindings) {
  QJsonObject all;
  for (const auto& [name, b] : bindings) {
    QJsonObject one;
    one[QStringLiteral("type")] =
        b.kind == Binding::Kind::Note ? QStringLiteral("note") : QStringLiteral("cc");
    one[QStringLiteral("channel")] = b.channel + 1;
    one[QStringLiteral("number")] = b.number;
    one[QStringLiteral("pickup")] = b.pickup;
    all[name] = one;
  }
  return all;
}

BindingMap FromJson(const QJsonValue& json) {
  BindingMap bindings;
  const QJsonObject all = json.toObject();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const QJsonObject one = it.value().toObject();
    const QString type = one.value(QStringLiteral("type")).toString();
    const int channel = one.value(QStringLiteral("channel")).toInt(0);
    // A missing or non-numeric entry becomes -1 here, and 0 for the channel, so it fails the range
    // check instead of passing as number 0.
    const int number = one.value(QStringLiteral("number")).toInt(-1);
    if ((type != QStringLiteral("note") && type != QStringLiteral("cc")) || channel < 1 ||
        channel > 16 || number < 0 || number > 127)
      continue;
    Binding b;
    b.kind = type == QStringLiteral("note") ? Binding::Kind::Note : Binding::Kind::Controller;
    b.channel = channel - 1;
    b.number = number;
    b.pickup = one.value(QStringLiteral("pickup")).toBool(true);
    bindings[it.key()] = b;
  }
  return bindings;
}

}  // namespace midi
