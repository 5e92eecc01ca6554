#pragma once

#include <string>

namespace sound::detail {

// While outputs are opened, retried and closed, the libraries below them (JACK's client, ALSA)
// complain about missing servers and devices on the terminal; a program that tries five times a
// second while there is no server would fill it. Their own error and information handlers are
// pointed at nothing, once, for the whole process; the program's stderr stays its own.
void QuietenSoundLibraries();

// The program's own line on stderr, whole (one write).
void SayOnStderr(const std::string& line);

}  // namespace sound::detail
