#include "sound/output/LibraryNoise.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <unistd.h>

#include <mutex>

namespace sound::detail {
namespace {

void Nothing(const char* /*message*/) {}

// ALSA's handler is variadic; what it would print goes nowhere.
void NoAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                 const char* /*fmt*/, ...) {}

}  // namespace

void QuietenSoundLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&Nothing);
    jack_set_info_function(&Nothing);
    snd_lib_error_set_handler(&NoAlsaError);
  });
}

void SayOnStderr(const std::string& line) {
  const std::string text = line + "\n";
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, at, left);
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace sound::detail
