#pragma once

// A small file system of its own (tmpfs) on a folder, for saves that run out of room. It is
// mounted in a mount namespace of the test's thread alone, with nothing shared back: nobody
// outside the test sees it, and it goes with the process whatever happens to the test. Needs
// root (CAP_SYS_ADMIN); without it Fault() says so and the test fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class SmallFileSystem {
 public:
  SmallFileSystem(std::string folder, std::size_t bytes) : folder_(std::move(folder)) {
    ::mkdir(folder_.c_str(), 0755);
    // This thread's namespace, to come back to; the others keep theirs throughout.
    home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      Failed("open /proc/thread-self/ns/mnt");
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      Failed("unshare(CLONE_NEWNS)");
      return;
    }
    inOwnNamespace_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      Failed("making the mounts private");
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      Failed("mount -t tmpfs -o " + options + " on " + folder_);
    }
  }
  ~SmallFileSystem() {
    if (inOwnNamespace_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      ::setns(home_, CLONE_NEWNS);
    }
    if (home_ >= 0) ::close(home_);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty when the file system is there; else what is missing.
  const std::string& Fault() const { return fault_; }

  // A file "filler" takes all the room but about `leave` bytes (whole pages of it); empty when
  // that worked, else why not.
  std::string FillLeaving(std::size_t leave) {
    const std::string path = folder_ + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make " + path + ": " + std::strerror(errno);
    const std::vector<char> block(65536, 'x');
    off_t size = 0;
    for (;;) {
      const ssize_t written = ::write(fd, block.data(), block.size());
      if (written <= 0) break;
      size += written;
    }
    const off_t kept = size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0;
    const bool cut = ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return cut ? std::string() : "cannot cut " + path + ": " + std::strerror(errno);
  }
  // Gives the filler's room back.
  void Free() { ::unlink((folder_ + "/filler").c_str()); }

 private:
  void Failed(const std::string& step) {
    const int error = errno;
    fault_ = "no small file system for a full disk: " + step + " failed (" + std::strerror(error) +
             "); the test needs root, able to mount a tmpfs";
  }

  std::string folder_;
  std::string fault_;
  int home_ = -1;
  bool inOwnNamespace_ = false;
};

}  // namespace testsupport
