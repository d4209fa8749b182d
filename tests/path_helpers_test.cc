#include "script/path_helpers.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

struct ResolveCase {
  std::string install_directory;
  std::string path;
  bool copy_unmatched;
  int result;
  std::string out;
};

TEST(ResolvePathTest, AppliesTheFirstMatchingRule) {
  const ResolveCase cases[] = {
      {"\\Tessarine", ".\\files\\a.dll", true, 1, "\\Tessarine\\files\\a.dll"},
      {"\\Tessarine", ".", true, 1, "\\Tessarine"},
      {"\\Tessarine", ".", false, 1, "\\Tessarine"},
      {"\\Tessarine", "C:\\Windows\\x", false, 1, "\\Windows\\x"},
      {"\\Tessarine", "c:\\x", true, 1, "\\x"},
      {"\\Tessarine", "C:Temp", false, 0, ""},
      {"\\Tessarine", "C:", false, 0, ""},
      {"\\Tessarine", "C:", true, 1, "C:"},
      {"\\Tessarine", "a.dll", false, 0, ""},
      {"\\Tessarine", "a.dll", true, 1, "a.dll"},
      {"\\Tessarine", "a\\\\b", false, 0, ""},
      {"\\Tessarine", "./x", true, 1, "./x"},
      {"\\Tessarine", "C:/x", false, 0, ""},
      {"\\Tessarine", "\\a\\\\b\\\\\\c\\\\\\\\d", true, 1, "\\a\\b\\\\c\\\\d"},
      {"\\", ".\\x", true, 1, "\\x"},
      {"", ".\\x", true, 1, "\\x"},
      {"", ".", true, 1, ""},
      {"\\Pkg\\", ".\\x", true, 1, "\\Pkg\\x"},
      {"\\Pkg\\", ".\\\\x", true, 1, "\\Pkg\\\\x"},
  };
  for (const ResolveCase& c : cases) {
    Process().install_directory = c.install_directory;
    std::string out = "junk";
    EXPECT_EQ(ResolvePath(&out, c.path, c.copy_unmatched), c.result) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
  }
  ResetProcessValues();
}

TEST(CompareNoCaseTest, FoldsAsciiLettersOnly) {
  EXPECT_EQ(CompareNoCase("Yes", "YES"), 0);
  EXPECT_EQ(CompareNoCase("No", "Yes"), -1);
  EXPECT_EQ(CompareNoCase("abc", "ab"), 1);
  EXPECT_EQ(CompareNoCase("ab", "abc"), -1);
  EXPECT_NE(CompareNoCase("\xE9", "\xC9"), 0);
  // Bytes compare as signed values: the shorter string is above a byte >= 128.
  EXPECT_EQ(CompareNoCase("ab", "ab\xE9"), 1);
  EXPECT_EQ(CompareNoCase("a[", "A{"), -1);
}

TEST(SeparatorTest, FindsEitherSeparator) {
  EXPECT_EQ(FindLastSeparator("\\a/b\\c/d"), 6u);
  EXPECT_EQ(FindLastSeparator("\\a/b\\c"), 4u);
  EXPECT_EQ(FindFirstSeparator("ab/c\\d"), 2u);
  EXPECT_EQ(FindFirstSeparator("abc"), kNoPosition);
  EXPECT_EQ(FindLastSeparatorW(u"\\a/b"), 2u);
  EXPECT_EQ(FindLastSeparatorW(u"ab"), kNoPosition);
  EXPECT_EQ(FindLastChar("a.b.c", '.'), 3u);
  EXPECT_EQ(FindLastChar("abc", '.'), kNoPosition);
}

class FolderChainTest : public testing::DeviceTest {};

TEST_F(FolderChainTest, CreatesTheFoldersBeforeTheLastSeparator) {
  EXPECT_EQ(CreateMissingDirs("\\One\\Two\\file.txt"), 1);
  EXPECT_TRUE(DeviceFileExists("\\One\\Two"));
  EXPECT_FALSE(DeviceFileExists("\\One\\Two\\file.txt"));

  EXPECT_EQ(CreateMissingDirs("C:\\Drive\\Sub\\f"), 1);
  EXPECT_TRUE(DeviceFileExists("\\Drive\\Sub"));

  EXPECT_EQ(CreateMissingDirs("\\Own\\Folder\\"), 1);
  EXPECT_TRUE(DeviceFileExists("\\Own\\Folder"));

  EXPECT_EQ(CreateMissingDirs("nofolder.txt"), 1);
  EXPECT_EQ(CreateMissingDirs("rel\\a\\b"), 0);
}

TEST_F(FolderChainTest, CreateOneDirAcceptsAnExistingFile) {
  WriteDeviceFile("\\taken", "x");
  EXPECT_EQ(CreateOneDir("\\taken"), 0);
  EXPECT_EQ(CreateOneDir("relative"), -1);
  EXPECT_EQ(CreateOneDir("\\missing\\child"), -1);
  EXPECT_EQ(CreateOneDir("X:\\fresh"), 0);
  EXPECT_TRUE(DeviceFileExists("\\fresh"));
}

TEST_F(FolderChainTest, PathAccessTestsExistenceAndWriteAccess) {
  WriteDeviceFile("\\ro.txt", "x");
  ASSERT_TRUE(platform::SetFileAttributes(u"\\ro.txt", platform::kAttributeReadOnly));
  EXPECT_EQ(PathAccess("\\ro.txt", 0), 0);
  EXPECT_EQ(PathAccess("\\ro.txt", 4), 0);
  EXPECT_EQ(PathAccess("\\ro.txt", 2), -1);
  EXPECT_EQ(PathAccess("\\ro.txt", 6), -1);
  EXPECT_EQ(PathAccess("\\none.txt", 0), -1);
}

}  // namespace
}  // namespace tes
