#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// The range of every slider and number field of the master and module windows, and what each
// shows when its window is made: the windows build their controls and check typed values with
// these, MIDI scales a controller over a field's range, and a set starts a window's fields at
// their designed values.
namespace core {

struct ControlRange {
  int32_t minimum = 0;
  int32_t maximum = 0;
  // The slider's position or the field's number when the window is made; none for a field that
  // starts with the text "NONE".
  std::optional<int32_t> designed;

  // The designed value as a field shows it.
  QString DesignedText() const {
    return designed ? QString::number(*designed) : QStringLiteral("NONE");
  }
};

// The master window. A level slider stands for 65535 minus its position, a tone slider for its
// negated position: the top of every vertical slider is its highest value.
namespace master_window {
inline constexpr ControlRange EQLoF{-32768, 32767, 0};
inline constexpr ControlRange EQHiF = EQLoF;
inline constexpr ControlRange EQLoE{-32768, 32767, 0};
inline constexpr ControlRange EQHiE = EQLoE;
inline constexpr ControlRange PanF{-65535, 65535, 0};
inline constexpr ControlRange PanE{-65535, 65535, 0};
inline constexpr ControlRange VolumeWaveF{0, 65535, 0};
inline constexpr ControlRange VolumeSpeakerF = VolumeWaveF;
inline constexpr ControlRange VolumeWaveE{0, 65535, 65535};
inline constexpr ControlRange VolumeSpeakerE = VolumeWaveE;
}  // namespace master_window

// A module window. The volume slider stands for 3200 minus its position; the pitch slider starts
// at the nominal 44100 Hz.
namespace module_window {
inline constexpr ControlRange VolumeF{0, 3200, 0};
inline constexpr ControlRange VolumeE{0, 3200, 3200};
inline constexpr ControlRange PitchF{100, 88200, 44100};
inline constexpr ControlRange PitchE = PitchF;
inline constexpr ControlRange PitchRE{PitchF.minimum, PitchF.maximum, 2205};
inline constexpr ControlRange PanF{-10000, 10000, 0};
inline constexpr ControlRange PanE = PanF;
inline constexpr ControlRange StepE{1, 99999, std::nullopt};
inline constexpr ControlRange BpmE{1, 999, std::nullopt};
}  // namespace module_window

}  // namespace core
