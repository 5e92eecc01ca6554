#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs a program found on the PATH with its output thrown away and waits for it. Its exit status
// (a death by a signal counts as 128 plus the signal, as a shell tells it), or -1 when it could not
// be started.
int RunQuietly(const std::vector<std::string>& args);

}  // namespace testsupport
