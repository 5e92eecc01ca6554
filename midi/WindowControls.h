#pragma once

#include <functional>
#include <string>
#include <vector>

#include "midi/ControlSet.h"

namespace engine {
class SampleEngine;
}
namespace mixer {
struct MixerSectionControls;
}
namespace module {
class TModuleForm;
}
namespace widgets {
class Button;
}
class QWidget;

namespace midi {

class MidiControl;

// The learnable controls of the master window: its sliders, its level, balance and tone fields,
// NEW and MUTE (the meter's read-outs are not controls).
std::vector<Control> MasterWindowControls(const mixer::MixerSectionControls& mixer,
                                          widgets::Button* newButton);

// The learnable controls of a module window: LOAD, PLAY, PAUSE, its sliders, the bend buttons and
// its fields (TIME only shows the loop's length). PLAY is lit while the loop plays, PAUSE while it
// is held by PAUSE.
std::vector<Control> ModuleWindowControls(module::TModuleForm& form);

// Attaches a module window that plays `file` to the MIDI control; a later LOAD moves its bindings
// to the file it loads.
void AttachModuleWindow(MidiControl& midi, module::TModuleForm& form, engine::SampleEngine& engine,
                        const std::string& file);

// Attaches a row of the Set window with its PLAY and PAUSE (PLAY lit while `playing` holds) under
// the row's number; call again when the number changes.
void AttachSetRow(MidiControl& midi, QWidget& row, widgets::Button* play, widgets::Button* pause,
                  std::function<bool()> playing, int number);

}  // namespace midi
