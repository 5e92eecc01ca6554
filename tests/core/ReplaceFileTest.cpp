// Replacing a file's contents: the old file whole and nothing left behind whenever a step fails,
// with the system's reason; a link followed and the permissions kept when it works.
#include "core/ReplaceFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/SmallFileSystem.h"
#include "tests/support/WavWriter.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A disk that fills up part-way: its reason, the old contents, no temporary file; once there is
// room the same call works.
TEST(ReplaceFileTest, AFullDiskLeavesTheOldFileWholeAndNothingElse) {
  testsupport::TempDir folder;
  const std::string disk = folder.File("disk");
  testsupport::SmallFileSystem small(disk, 512 * 1024);
  ASSERT_EQ(small.Fault(), "");
  const std::string path = disk + "/bindings.json";
  ASSERT_EQ(core::ReplaceFileContents(path, "old contents"), "");
  ASSERT_EQ(small.FillLeaving(8192), "");

  const std::string large(100 * 1024, 'n');
  EXPECT_EQ(core::ReplaceFileContents(path, large), "No space left on device");
  EXPECT_EQ(ReadAll(path), "old contents");
  EXPECT_EQ(Names(disk), (std::vector<std::string>{"bindings.json", "filler"}));
  // Not even a small file fits into a disk with no block left.
  ASSERT_EQ(small.FillLeaving(0), "");
  EXPECT_EQ(core::ReplaceFileContents(path, "x"), "No space left on device");
  EXPECT_EQ(ReadAll(path), "old contents");

  small.Free();
  EXPECT_EQ(core::ReplaceFileContents(path, large), "");
  EXPECT_EQ(ReadAll(path), large);
  EXPECT_EQ(Names(disk), (std::vector<std::string>{"bindings.json"}));
}

TEST(ReplaceFileTest, ALinkIsFollowedAndTheOldPermissionsKept) {
  testsupport::TempDir folder;
  const std::string real = folder.File("real.larkspin");
  ASSERT_EQ(core::ReplaceFileContents(real, "first"), "");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string link = folder.File("link.larkspin");
  ASSERT_EQ(::symlink("real.larkspin", link.c_str()), 0);

  EXPECT_EQ(core::ReplaceFileContents(link, "second"), "");
  EXPECT_EQ(ReadAll(real), "second");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(folder.Path()), (std::vector<std::string>{"link.larkspin", "real.larkspin"}));
}

TEST(ReplaceFileTest, AFolderThatIsNotThereIsNamedAsSuch) {
  testsupport::TempDir folder;
  EXPECT_EQ(core::ReplaceFileContents(folder.File("gone/set.larkspin"), "x"),
            "No such file or directory");
  EXPECT_TRUE(Names(folder.Path()).empty());
}

}  // namespace
