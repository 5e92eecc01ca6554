#pragma once
// The test card as the test sees it: the state file the plugin serves (elements and raw values),
// the server whose connection is the control device's descriptor, and the blocking switch.
// ALSA reaches it through a configuration of the test process's own (ALSA_CONFIG_PATH), made
// before the first ALSA call, so the program opens it as the "default" control device exactly as
// it opens a card.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef LARKSPIN_TEST_CARD_PLUGIN
#error "LARKSPIN_TEST_CARD_PLUGIN names the plugin's shared object"
#endif

namespace cardtest {

// The lock the plugin takes around its writes of the state file, held while the test reads the
// file and writes it back changed.
class StateLock {
 public:
  explicit StateLock(const std::string& statePath)
      : fd_(open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

class TestCard {
 public:
  // The card's elements, one a line as the plugin reads them: `name|int|count|min|max|values` or
  // `name|bool|count|0|1|values`.
  explicit TestCard(const std::vector<std::string>& elements) {
    static int made = 0;
    dir_ = Directory();
    // Each card has files of its own, and the configured path leads to the newest: a control
    // device left over from an earlier card (one a test let go while stuck) stays on that card.
    statePath_ = dir_ + "/card-" + std::to_string(++made);
    serverPath_ = dir_ + "/card.sock";
    Write(elements, "");
    const std::string link = dir_ + "/card";
    const std::string temp = link + ".link";
    std::remove(temp.c_str());
    if (symlink(statePath_.c_str(), temp.c_str()) < 0 ||
        std::rename(temp.c_str(), link.c_str()) < 0) {
      std::perror("test card state link");
      std::abort();
    }
    StartServer();
  }
  ~TestCard() { StopServer(); }
  TestCard(const TestCard&) = delete;
  TestCard& operator=(const TestCard&) = delete;

  // Replaces the card's elements (values included) and tells every open control device.
  void Change(const std::vector<std::string>& elements) {
    {
      StateLock lock(statePath_);
      Write(elements, blockLine_);
    }
    Notify();
  }
  // Sets the raw values of one element from outside the program and tells of it.
  void SetRaw(const std::string& element, const std::vector<long>& values) {
    {
      StateLock lock(statePath_);
      std::vector<std::string> lines = Lines();
      for (std::string& line : lines) {
        const auto fields = Split(line);
        if (fields.size() == 6 && fields[0] == element) {
          std::string joined;
          for (long v : values) joined += (joined.empty() ? "" : " ") + std::to_string(v);
          line = fields[0] + '|' + fields[1] + '|' + fields[2] + '|' + fields[3] + '|' + fields[4] +
                 '|' + joined;
        }
      }
      Write(lines, blockLine_);
    }
    Notify();
  }
  // The raw values the card holds for an element; empty when it has no such element.
  std::vector<long> Raw(const std::string& element) const {
    for (const std::string& line : Lines()) {
      const auto fields = Split(line);
      if (fields.size() != 6 || fields[0] != element) continue;
      std::vector<long> values;
      std::stringstream in(fields[5]);
      long v = 0;
      while (in >> v) values.push_back(v);
      return values;
    }
    return {};
  }
  // The values of every write that reached an element since the card was made, in order.
  std::vector<std::vector<long>> Writes(const std::string& element) const {
    std::vector<std::vector<long>> writes;
    std::ifstream in(statePath_ + ".writes");
    std::string line;
    while (std::getline(in, line)) {
      const auto fields = Split(line);
      if (fields.size() != 2 || fields[0] != element) continue;
      std::vector<long> values;
      std::stringstream split(fields[1]);
      long v = 0;
      while (split >> v) values.push_back(v);
      writes.push_back(values);
    }
    return writes;
  }
  // Whether a call of a control device is waiting on the blocked card now.
  bool Holding() const {
    int held = 0;
    std::ifstream(statePath_ + ".held") >> held;
    return held == 1;
  }
  // Every call of an open control device waits while the card is blocked.
  void Block(bool blocked) {
    StateLock lock(statePath_);
    blockLine_ = blocked ? "block 1" : "";
    Write(Lines(), blockLine_);
  }
  // The control devices opened so far wait in every call from now on (as ones whose sound
  // server died may wait for ever); devices opened later work.
  void BlockThoseOpenedSoFar() {
    int opens = 0;
    std::ifstream(statePath_ + ".opens") >> opens;
    StateLock lock(statePath_);
    blockLine_ = "block-upto " + std::to_string(opens);
    Write(Lines(), blockLine_);
  }

  // The server goes away: open control devices hang up and no new one opens.
  void StopServer() {
    for (int fd : connections_) close(fd);
    connections_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    unlink(serverPath_.c_str());
  }
  // The server is back: control devices open again.
  void StartServer() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", serverPath_.c_str());
    unlink(serverPath_.c_str());
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_, 16) < 0) {
      std::perror("test card server");
      std::abort();
    }
  }

 private:
  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '|')) fields.push_back(field);
    return fields;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(statePath_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("block", 0) != 0 && !line.empty()) lines.push_back(line);
    }
    return lines;
  }

  void Write(const std::vector<std::string>& elements, const std::string& blockLine) const {
    const std::string temp = statePath_ + ".test";
    {
      std::ofstream out(temp, std::ios::trunc);
      if (!blockLine.empty()) out << blockLine << '\n';
      for (const std::string& line : elements) out << line << '\n';
    }
    std::rename(temp.c_str(), statePath_.c_str());
  }

  void Notify() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      connections_.push_back(fd);
    }
    for (int fd : connections_) {
      const char change = 'c';
      if (send(fd, &change, 1, MSG_NOSIGNAL) < 0) continue;  // that device has gone
    }
  }

  // One directory and one ALSA configuration for the whole test process.
  static std::string Directory() {
    static const std::string dir = [] {
      char name[] = "/tmp/larkspin-card-XXXXXX";
      if (mkdtemp(name) == nullptr) std::abort();
      std::string made = name;
      const std::string config = made + "/asound.conf";
      std::ofstream out(config);
      out << "ctl.!default {\n  type larkspintest\n  state \"" << made << "/card\"\n"
          << "  server \"" << made << "/card.sock\"\n}\n"
          << "ctl_type.larkspintest {\n  lib \"" << LARKSPIN_TEST_CARD_PLUGIN << "\"\n}\n";
      out.close();
      setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
      return made;
    }();
    return dir;
  }

  std::string dir_;
  std::string statePath_;
  std::string serverPath_;
  int listener_ = -1;
  std::vector<int> connections_;
  std::string blockLine_;
};

}  // namespace cardtest
