#pragma once

// Sample files as musicians have them: written by other programs (sox, flac, Python's wave and
// aifc modules) and, for chunk shapes those do not make, built here. Every file holds one second
// of a 1 kHz sine at half of full scale, so that each is heard the same way.

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

inline constexpr double WriterToneHz = 1000.0;
inline constexpr double WriterToneDbfs = -9.03;  // RMS of a sine at half of full scale

struct WriterFile {
  std::string name;  // what wrote it and how
  std::string path;  // empty when it could not be written (see `error`)
  std::string error;
  uint16_t channels = 0;
  uint32_t rate = 0;        // the file's own rate, at which the slot plays it
  uint32_t frames = 0;      // its true length
  uint32_t frameSlack = 0;  // lossy codecs add or lose a few frames at the ends
  uint16_t bufferTag = 1;   // how the slot keeps the samples: PCM (1) or float (3)
  uint16_t bufferBits = 16;
  double levelSlackDb = 0.3;  // lossy codecs change the level a little
};

// Writes every file into `folder`; a writer that is missing or fails leaves `error` set.
std::vector<WriterFile> WriteWriterFiles(const std::string& folder);

// Runs a program found on PATH with the arguments, its output discarded; its exit status, or a
// text saying it could not be run ("<program> is not installed").
bool RunProgram(const std::vector<std::string>& args, std::string* error);

}  // namespace enginetest
