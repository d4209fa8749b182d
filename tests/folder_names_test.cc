// The remembered folder names behind case-insensitive lookups: whatever
// changes a folder on the host, by the device or from outside it, shows in
// the next lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/folder_names.h"
#include "platform/host/path_map.h"
#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

namespace fs = std::filesystem;

class FolderNamesTest : public testing::DeviceTest {
 protected:
  // Host name a device path maps to, or "" when it names nothing.
  std::string StoredName(const std::u16string& device_path) {
    platform::host::MappedPath mapped;
    if (!platform::host::MapDevicePath(device_path, &mapped) || !mapped.Exists()) return "";
    return fs::path(mapped.host).filename().string();
  }
  void MakeHostFile(std::string_view device_path) { WriteDeviceFile(device_path, "x"); }
};

TEST_F(FolderNamesTest, ChangesFromOutsideShowInTheNextLookup) {
  MakeDeviceDir("\\Pkg");
  for (int i = 0; i < 50; ++i) MakeHostFile("\\Pkg\\file" + std::to_string(i) + ".dll");
  // A lookup in another case reads the folder and remembers it.
  EXPECT_EQ(StoredName(u"\\PKG\\FILE7.DLL"), "file7.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");

  MakeHostFile("\\Pkg\\New.txt");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "New.txt");
  // The smallest host name wins among other spellings, also when it comes later.
  MakeHostFile("\\Pkg\\NEw.txt");
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "NEw.txt");

  fs::remove(HostPath("\\Pkg\\NEw.txt"));
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "New.txt");
  fs::rename(HostPath("\\Pkg\\New.txt"), HostPath("\\Pkg\\Renamed.txt"));
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "");
  EXPECT_EQ(StoredName(u"\\pkg\\RENAMED.txt"), "Renamed.txt");
}

TEST_F(FolderNamesTest, AFolderReplacedUnderTheSamePathIsReadAgain) {
  MakeDeviceDir("\\Pkg");
  MakeHostFile("\\Pkg\\old.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\OLD.DLL"), "old.dll");
  // Its parent moves away and a new folder takes the same host path.
  fs::rename(HostPath("\\Pkg"), HostPath("\\Moved"));
  MakeDeviceDir("\\Pkg");
  MakeHostFile("\\Pkg\\fresh.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\OLD.DLL"), "");
  EXPECT_EQ(StoredName(u"\\PKG\\FRESH.DLL"), "fresh.dll");
  EXPECT_EQ(StoredName(u"\\MOVED\\OLD.DLL"), "old.dll");

  fs::remove_all(HostPath("\\Pkg"));
  fs::create_directory(HostPath("\\Pkg"));
  EXPECT_EQ(StoredName(u"\\PKG\\FRESH.DLL"), "");
}

TEST_F(FolderNamesTest, AFolderWhoseParentMovedStaysCurrentUnderItsNewPath) {
  MakeDeviceDir("\\Outer\\Pkg");
  MakeHostFile("\\Outer\\Pkg\\one.dll");
  EXPECT_EQ(StoredName(u"\\OUTER\\PKG\\ONE.DLL"), "one.dll");
  fs::rename(HostPath("\\Outer"), HostPath("\\Moved"));
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\ONE.DLL"), "one.dll");
  MakeHostFile("\\Moved\\Pkg\\Two.dll");
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\TWO.DLL"), "Two.dll");
  fs::remove(HostPath("\\Moved\\Pkg\\one.dll"));
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\ONE.DLL"), "");
  EXPECT_EQ(StoredName(u"\\OUTER\\PKG\\TWO.DLL"), "");
}

TEST_F(FolderNamesTest, CopiesAndMovesOfTheDeviceShowInTheNextLookup) {
  MakeHostFile("\\a.dll");
  EXPECT_EQ(StoredName(u"\\Windows\\A.DLL"), "");
  ASSERT_TRUE(platform::CopyFile(u"\\a.dll", u"\\Windows\\a.dll", false));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\A.DLL"), "a.dll");
  ASSERT_TRUE(platform::MoveFile(u"\\Windows\\a.dll", u"\\Windows\\B.dll"));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\A.DLL"), "");
  EXPECT_EQ(StoredName(u"\\WINDOWS\\b.DLL"), "B.dll");
  ASSERT_TRUE(platform::DeleteFile(u"\\windows\\b.dll"));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\b.DLL"), "");
}

}  // namespace
}  // namespace tes
