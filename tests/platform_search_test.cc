// Directory search of the simulated device and the split of file times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

namespace fs = std::filesystem;
using platform::GetLastError;

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

class PlatformSearchTest : public testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    WriteDeviceFile("\\Data\\README", "readme");
    WriteDeviceFile("\\Data\\a.txt", "a");
    WriteDeviceFile("\\Data\\B.TXT", "bb");
    WriteDeviceFile("\\Data\\ab.txt", "abc");
    WriteDeviceFile("\\Data\\notes.txt.bak", "");
    MakeDeviceDir("\\Data\\Sub");
  }

  // Names a search yields, in order; sets *error to the last error after it.
  std::vector<std::u16string> Names(const std::u16string& pattern, uint32_t* error = nullptr) {
    std::vector<std::u16string> names;
    platform::FindData data;
    platform::Search* search = platform::FindFirstFile(pattern, &data);
    if (search == nullptr) {
      if (error) *error = GetLastError();
      return names;
    }
    do {
      names.push_back(data.name);
    } while (platform::FindNextFile(search, &data));
    if (error) *error = GetLastError();
    EXPECT_TRUE(platform::FindClose(search));
    return names;
  }
};

TEST_F(PlatformSearchTest, WildcardsFollowWin32Rules) {
  using Names_ = std::vector<std::u16string>;
  struct Case {
    std::u16string pattern;
    Names_ names;
  } cases[] = {
      {u"\\Data\\*.*", {u"B.TXT", u"README", u"Sub", u"a.txt", u"ab.txt", u"notes.txt.bak"}},
      {u"\\Data\\*", {u"B.TXT", u"README", u"Sub", u"a.txt", u"ab.txt", u"notes.txt.bak"}},
      {u"\\data\\?.txt", {u"B.TXT", u"a.txt"}},
      {u"\\Data\\*.TXT", {u"B.TXT", u"a.txt", u"ab.txt"}},
      {u"\\Data\\*.txt*", {u"B.TXT", u"a.txt", u"ab.txt", u"notes.txt.bak"}},
      {u"\\Data\\readme.*", {u"README"}},
      {u"\\Data\\*E*", {u"README", u"notes.txt.bak"}},
      {u"\\Data\\a?.txt", {u"ab.txt"}},
      {u"\\Data\\SUB", {u"Sub"}},
      {u"/Data/a.txt", {u"a.txt"}},
      {u"Data\\.\\b.txt", {u"B.TXT"}},
      {u"\\Windows\\..\\Data\\B*", {u"B.TXT"}},
  };
  for (const Case& c : cases) {
    uint32_t error = 0;
    EXPECT_EQ(Names(c.pattern, &error), c.names) << c.pattern.size();
    EXPECT_EQ(error, platform::kErrorNoMoreFiles);
  }
}

TEST_F(PlatformSearchTest, EmptyMatchesAndMissingFoldersFail) {
  struct Case {
    std::u16string pattern;
    uint32_t error;
  } cases[] = {
      {u"\\Data\\*.dll", platform::kErrorFileNotFound},
      {u"\\Data\\?", platform::kErrorFileNotFound},
      {u"\\Data\\", platform::kErrorFileNotFound},
      {u"\\Data\\.", platform::kErrorFileNotFound},
      {u"\\Data\\..", platform::kErrorFileNotFound},
      {u"\\Sub\\*", platform::kErrorPathNotFound},
      {u"\\Data\\a.txt\\*", platform::kErrorPathNotFound},
      {u"\\Da*\\a.txt", platform::kErrorInvalidName},
      {u"\\Data\\a:b", platform::kErrorInvalidName},
  };
  for (const Case& c : cases) {
    uint32_t error = 0;
    EXPECT_TRUE(Names(c.pattern, &error).empty()) << c.pattern.size();
    EXPECT_EQ(error, c.error) << c.pattern.size();
  }
  EXPECT_FALSE(platform::FindClose(nullptr));
}

TEST_F(PlatformSearchTest, MatchesCarryAttributesAndSizes) {
  ASSERT_TRUE(platform::SetFileAttributes(u"\\Data\\README",
                                          platform::kAttributeReadOnly | platform::kAttributeHidden));
  platform::FindData data;
  platform::Search* search = platform::FindFirstFile(u"\\Data\\*", &data);
  ASSERT_NE(search, nullptr);
  std::vector<platform::FindData> found{data};
  while (platform::FindNextFile(search, &data)) found.push_back(data);
  platform::FindClose(search);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].name, u"B.TXT");
  EXPECT_EQ(found[0].attributes, platform::kAttributeArchive);
  EXPECT_EQ(found[0].size_low, 2u);
  EXPECT_EQ(found[0].size_high, 0u);
  EXPECT_EQ(found[1].name, u"README");
  EXPECT_EQ(found[1].attributes, platform::kAttributeReadOnly | platform::kAttributeHidden);
  EXPECT_EQ(found[1].size_low, 6u);
  EXPECT_EQ(found[2].name, u"Sub");
  EXPECT_EQ(found[2].attributes, platform::kAttributeDirectory);
  EXPECT_EQ(found[2].size_low, 0u);
}

TEST_F(PlatformSearchTest, TheRootIsSearchedAndNothingAboveIt) {
  const std::vector<std::u16string> root = Names(u"\\*");
  EXPECT_EQ(Names(u"*"), root);
  EXPECT_EQ(Names(u"\\..\\..\\*"), root);
  EXPECT_EQ(Names(u"\\Windows\\..\\..\\..\\*.*"), root);
  EXPECT_NE(std::find(root.begin(), root.end(), u"Windows"), root.end());
  for (const std::u16string& name : root) {
    EXPECT_NE(name, u"fs");
    EXPECT_NE(name, u"registry.db");
    EXPECT_NE(name, u"..");
    EXPECT_NE(name, u".");
  }
}

TEST_F(PlatformSearchTest, EntriesDeletedDuringASearchArePassedOver) {
  platform::FindData data;
  platform::Search* search = platform::FindFirstFile(u"\\Data\\*.txt", &data);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(data.name, u"B.TXT");
  ASSERT_TRUE(platform::DeleteFile(u"\\Data\\a.txt"));
  ASSERT_TRUE(platform::FindNextFile(search, &data));
  EXPECT_EQ(data.name, u"ab.txt");
  EXPECT_FALSE(platform::FindNextFile(search, &data));
  EXPECT_EQ(GetLastError(), platform::kErrorNoMoreFiles);
  platform::FindClose(search);
}

TEST_F(PlatformSearchTest, LastWriteTimeSplitsIntoCalendarParts) {
  // 2005-03-15 13:45:10 UTC
  const struct timespec times[2] = {{1110894310, 0}, {1110894310, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, HostPath("\\Data\\a.txt").c_str(), times, 0), 0);
  platform::FindData data;
  platform::Search* search = platform::FindFirstFile(u"\\Data\\A.TXT", &data);
  ASSERT_NE(search, nullptr);
  platform::FindClose(search);
  EXPECT_EQ(data.last_write_time, kUnixEpochAsFileTime + 1110894310ULL * 10000000ULL);
  platform::SystemTime time;
  ASSERT_TRUE(platform::FileTimeToSystemTime(data.last_write_time, &time));
  EXPECT_EQ(time.year, 2005);
  EXPECT_EQ(time.month, 3);
  EXPECT_EQ(time.day, 15);
  EXPECT_EQ(time.hour, 13);
  EXPECT_EQ(time.minute, 45);
  EXPECT_EQ(time.second, 10);
  EXPECT_EQ(time.day_of_week, 2);  // a Tuesday
}

TEST(FileTimeToSystemTimeTest, SplitsEveryEra) {
  struct Case {
    uint64_t file_time;
    uint16_t year, month, day, day_of_week, hour, minute, second, milliseconds;
  } cases[] = {
      {0, 1601, 1, 1, 1, 0, 0, 0, 0},
      {kUnixEpochAsFileTime, 1970, 1, 1, 4, 0, 0, 0, 0},
      {kUnixEpochAsFileTime + 951782400ULL * 10000000ULL + 1234567, 2000, 2, 29, 2, 0, 0, 0, 123},
      {kUnixEpochAsFileTime + 4102444799ULL * 10000000ULL, 2099, 12, 31, 4, 23, 59, 59, 0},
      {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 14, 4, 2, 48, 5, 477},
  };
  for (const Case& c : cases) {
    platform::SystemTime t;
    ASSERT_TRUE(platform::FileTimeToSystemTime(c.file_time, &t)) << c.file_time;
    EXPECT_EQ(t.year, c.year) << c.file_time;
    EXPECT_EQ(t.month, c.month) << c.file_time;
    EXPECT_EQ(t.day, c.day) << c.file_time;
    EXPECT_EQ(t.day_of_week, c.day_of_week) << c.file_time;
    EXPECT_EQ(t.hour, c.hour) << c.file_time;
    EXPECT_EQ(t.minute, c.minute) << c.file_time;
    EXPECT_EQ(t.second, c.second) << c.file_time;
    EXPECT_EQ(t.milliseconds, c.milliseconds) << c.file_time;
  }
  platform::SystemTime t;
  EXPECT_FALSE(platform::FileTimeToSystemTime(0x8000000000000000ULL, &t));
}

}  // namespace
}  // namespace tes
