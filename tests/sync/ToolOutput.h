#pragma once

// What jackd2's example clients print, read back: jack_midi_dump's messages and jack_showtime's
// bar and beat.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace synctest {

struct Dumped {
  int64_t frame;
  int status;
};

// jack_midi_dump -a prints "  <frame>: <hex bytes> <description>" a message.
inline std::vector<Dumped> ParseDump(const std::string& text) {
  std::vector<Dumped> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    long long frame = 0;
    unsigned status = 0;
    if (std::sscanf(line.c_str(), " %lld: %x", &frame, &status) == 2)
      out.push_back({frame, static_cast<int>(status)});
  }
  return out;
}

// jack_showtime: "frame = F  frame_time = T usecs = U  state: Rolling  BBT: bar|beat|tick"; the
// rolling lines as (transport frame, beats since bar 1 at 4/4), one per frame.
inline std::vector<std::pair<double, double>> ParseShowtime(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::vector<std::pair<double, double>> points;
  while (std::getline(in, line)) {
    long long frame = 0;
    int bar = 0, beat = 0, tick = 0;
    const auto at = line.find("BBT:");
    if (at == std::string::npos || line.find("Rolling") == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "frame = %lld", &frame) != 1) continue;
    if (std::sscanf(line.c_str() + at, "BBT: %d|%d|%d", &bar, &beat, &tick) != 3) continue;
    if (!points.empty() && points.back().first == static_cast<double>(frame)) continue;
    points.push_back({static_cast<double>(frame), (bar - 1) * 4.0 + (beat - 1) + tick / 1920.0});
  }
  return points;
}

}  // namespace synctest
