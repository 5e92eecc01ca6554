#pragma once

namespace app {

class SetSession;

// A set keeps each module window's controller bindings, when it has any, and gives them back to
// the window it opens (and so to the window's file, as a learn would).
void CarryMidiBindingsInSets(SetSession& sets);

}  // namespace app
