#pragma once

// Replacing a file's contents so that it is never seen half-written. No Qt.

#include <string>
#include <string_view>

namespace core {

// Puts the bytes into the file at the path through a temporary file beside it: written, flushed
// to the device, closed and renamed over the old one, each step checked (a full disk may show
// first at the flush or the close). A symbolic link is followed: its target is replaced and the
// link stays. An existing file's permissions are kept; a new one gets 0666 less the umask.
// Gives the system's reason ("No space left on device") when a step fails, with the old file
// whole and the temporary file gone; empty when the file holds the bytes.
std::string ReplaceFileContents(const std::string& path, std::string_view bytes);

}  // namespace core
