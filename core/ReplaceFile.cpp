#include "core/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace core {

namespace {

std::string SystemReason(int error) {
  return std::generic_category().message(error);
}

// The file a path finally names, symbolic links followed (relative targets from the link's
// folder); a loop of links ends after 40 hops at the last name reached.
std::filesystem::path FinalTarget(const std::string& path) {
  std::filesystem::path target = path;
  std::error_code error;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, error); ++hops) {
    const std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Writes all of the bytes; 0 or the error number.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

std::string ReplaceFileContents(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target = FinalTarget(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A fresh name beside the target: the rename below only moves an entry inside one folder.
  std::string temporary;
  int fd = -1;
  const auto seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = (folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                           "-" + std::to_string(seed + attempt) + ".tmp"))
                    .string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return SystemReason(errno);
  }
  if (fd < 0) return SystemReason(EEXIST);
  const auto fail = [&fd, &temporary](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return SystemReason(error);
  };

  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (const int error = WriteAll(fd, bytes); error != 0) return fail(error);
  // On a file system that allocates late, or over the network, write() takes the bytes and only
  // the flush to the device is refused.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // The new name itself on the device. The file is complete and in place whatever this says; a
  // folder that cannot be synced (some file systems refuse) is no reason to call it failed.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace core
