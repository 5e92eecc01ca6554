#pragma once

// Makes a folder in which no file can be made, also for root (the tests run as root, whom mode
// bits do not stop): the mode bits off and, where they are not enough, the file system's
// immutable flag (chattr +i). Undone when it goes.
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <string>

#include "tests/support/RunQuietly.h"

namespace apptest {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    ::chmod(path_.c_str(), 0555);
    if (!CanMakeAFile()) return;
    immutable_ = testsupport::RunQuietly({"chattr", "+i", path_}) == 0;
  }
  ~ReadOnlyFolder() {
    if (immutable_) testsupport::RunQuietly({"chattr", "-i", path_});
    ::chmod(path_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when the folder really refuses new files; else why it does not.
  std::string Fault() {
    if (!CanMakeAFile()) return {};
    return "the folder " + path_ +
           " still takes new files: neither its mode nor chattr +i (e2fsprogs, on a file system "
           "that has the flag) stops this user";
  }

 private:
  bool CanMakeAFile() const {
    const std::string probe = path_ + "/.probe";
    QFile file(QString::fromStdString(probe));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.close();
    file.remove();
    return true;
  }

  std::string path_;
  bool immutable_ = false;
};

}  // namespace apptest
