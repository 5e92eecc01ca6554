#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace sound::detail {

// While outputs are opened and closed, the libraries below them (JACK's client, ALSA, libpulse)
// print their own complaints about missing servers and devices to stderr; a program with no
// output says nothing. Shared by every thread that opens or closes outputs: the first in
// silences, the last out restores. Never on the audio thread.
class QuietStderr {
 public:
  QuietStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0) return;
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  // Writes a line to the terminal's stderr even while it is silenced (the program's own reports).
  static void Say(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const int fd = saved_ >= 0 ? saved_ : STDERR_FILENO;
    std::string text = line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = write(fd, at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
};

}  // namespace sound::detail
