// "[RENAME]", "[DELETE]", "[ATTRIB]", "[CREATEDIR]" and the directory search
// over FindRecord, on a fresh simulated device.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/file_ops.h"
#include "operations/find_record.h"
#include "platform/platform.h"
#include "script/path_helpers.h"
#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

// Runs the script's file, registry and attribute operations and the directory search on a
// simulated device, then checks what is left on it. A test puts files, folders or keys in place,
// calls one operation, and reads the state back through the fixture or the platform calls, because
// a return value alone often does not tell whether anything changed. The script operations answer
// 1 for success and 0 for failure, while the search functions answer 0 and -1. Searches carry
// their state in a FindRecord, and the searches opened here are ended by the test that opened
// them.
class FileOpsTest : public testing::DeviceTest {
 protected:
  uint32_t Attributes(const std::string& device_path) {
    return platform::GetFileAttributes(ToWide(device_path));
  }
  // The invalid marker is ruled out before the bit is tested, since its own bits mean nothing. A
  // missing path therefore counts as not read-only, just like a writable file.
  bool ReadOnly(const std::string& device_path) {
    const uint32_t attributes = Attributes(device_path);
    return attributes != platform::kInvalidAttributes && (attributes & platform::kAttributeReadOnly) != 0;
  }
  // Sets the whole attribute word, so other bits the file had are not kept. A failed ASSERT_TRUE
  // leaves only this helper, and the calling test goes on.
  void MakeReadOnly(const std::string& device_path) {
    ASSERT_TRUE(platform::SetFileAttributes(ToWide(device_path), platform::kAttributeReadOnly));
  }
};

// ---- [RENAME] ------------------------------------------------------------------

TEST_F(FileOpsTest, RenameMovesAFileAndCreatesTheNewFolders) {
  WriteDeviceFile("\\Temp\\old.txt", "old");
  EXPECT_EQ(RenameFile("\\Temp\\old.txt", "\\Data\\Sub\\new.txt"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Temp\\old.txt"));
  EXPECT_EQ(ReadDeviceFile("\\Data\\Sub\\new.txt"), "old");
}

TEST_F(FileOpsTest, RenameResolvesBothPathsAgainstTheInstallDirectory) {
  Process().install_directory = "\\Pkg";
  WriteDeviceFile("\\Pkg\\a.txt", "a");
  // '.\a.txt' becomes '\Pkg\a.txt'. In the new path the drive letter is dropped and the doubled
  // backslash counts as one, which gives '\Pkg\b.txt'.
  EXPECT_EQ(RenameFile(".\\a.txt", "C:\\Pkg\\\\b.txt"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\b.txt"), "a");
}

TEST_F(FileOpsTest, RenameFailures) {
  WriteDeviceFile("\\Temp\\old.txt", "old");
  WriteDeviceFile("\\Temp\\new.txt", "new");
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"\\Temp\\old.txt", "\\Temp\\new.txt"},      // the new path exists
      {"\\Temp\\old.txt", "\\Temp\\NEW.TXT"},      // in another letter case too
      {"\\Temp\\missing.txt", "\\Temp\\x.txt"},   // nothing to move
      {"\\Temp\\old.txt", "\\Temp\\new.txt\\x"},  // a file where a folder must be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(RenameFile(c.from, c.to), 0);
    // Both files must come through each case unchanged, which also gives the next case the same
    // starting state.
    EXPECT_EQ(ReadDeviceFile("\\Temp\\old.txt"), "old");
    EXPECT_EQ(ReadDeviceFile("\\Temp\\new.txt"), "new");
  }
}

// ---- [DELETE] of files and folders ------------------------------------------------

TEST_F(FileOpsTest, DeleteFilePatternDeletesWhatItCanAndSucceeds) {
  WriteDeviceFile("\\Temp\\a.tmp", "a");
  WriteDeviceFile("\\Temp\\B.TMP", "b");
  WriteDeviceFile("\\Temp\\locked.tmp", "r");
  WriteDeviceFile("\\Temp\\keep.txt", "k");
  MakeDeviceDir("\\Temp\\folder.tmp");
  // The attribute is set only after the file has been written, so the write itself does not meet a
  // read-only file.
  MakeReadOnly("\\Temp\\locked.tmp");
  // The pattern matches four names: a.tmp, B.TMP (case is ignored), locked.tmp and folder.tmp. The
  // first two go, the read-only file and the folder stay, and the result is 1 all the same.
  EXPECT_EQ(DeleteItems("file", "\\Temp\\*.tmp"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Temp\\a.tmp"));
  EXPECT_FALSE(DeviceFileExists("\\Temp\\B.TMP"));
  EXPECT_TRUE(DeviceFileExists("\\Temp\\locked.tmp"));
  EXPECT_TRUE(DeviceFileExists("\\Temp\\keep.txt"));
  EXPECT_TRUE(DeviceFileExists("\\Temp\\folder.tmp"));
}

TEST_F(FileOpsTest, DeleteFileSucceedsWhenNothingMatches) {
  // A wildcard without a match, a folder that does not exist and a plain name that is missing all
  // count as success.
  for (const char* pattern : {"\\Temp\\*.tmp", "\\NoFolder\\*.*", "\\Temp\\none.txt"}) {
    EXPECT_EQ(DeleteItems("file", pattern), 1) << pattern;
  }
}

TEST_F(FileOpsTest, DeleteFileLeavesAFileInUse) {
  WriteDeviceFile("\\Windows\\busy.dll", "busy");
  // Marks the file as in use on the device, so its deletion is refused. DeleteItems still reports
  // 1, and only the check that the file exists shows the refusal.
  SetDeviceSettings({{"files_in_use", {"\\Windows\\busy.dll"}}});
  EXPECT_EQ(DeleteItems("FILE", "\\Windows\\busy.dll"), 1);
  EXPECT_TRUE(DeviceFileExists("\\Windows\\busy.dll"));
}

TEST_F(FileOpsTest, DeleteFileResolvesThePattern) {
  Process().install_directory = "\\Pkg";
  WriteDeviceFile("\\Pkg\\old\\x.log", "x");
  EXPECT_EQ(DeleteItems("file", ".\\old\\*.log"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Pkg\\old\\x.log"));
}

// A pattern without a backslash names files of the root; each match is
// deleted by its name alone, which the device takes from the root too.
TEST_F(FileOpsTest, DeleteFilePatternWithoutBackslash) {
  WriteDeviceFile("\\x1.tmp", "1");
  WriteDeviceFile("\\Temp\\x2.tmp", "2");
  EXPECT_EQ(DeleteItems("file", "x*.tmp"), 1);
  EXPECT_FALSE(DeviceFileExists("\\x1.tmp"));
  EXPECT_TRUE(DeviceFileExists("\\Temp\\x2.tmp"));
}

// A match is deleted in the folder that was searched, also when the pattern's
// last separator is a forward slash: never a file of the same name elsewhere.
TEST_F(FileOpsTest, DeleteFileDeletesInTheSearchedFolder) {
  // A decoy of the same name: a delete by the bare name would be taken from the root and remove
  // this file instead.
  WriteDeviceFile("\\a.tmp", "root");
  WriteDeviceFile("\\Temp\\Sub\\a.tmp", "sub");
  // Cutting the pattern at its last backslash would give the folder '\Temp' and lose 'Sub', so the
  // forward slash has to count as a separator too.
  EXPECT_EQ(DeleteItems("file", "\\Temp\\Sub/a.tmp"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Temp\\Sub\\a.tmp"));
  EXPECT_EQ(ReadDeviceFile("\\a.tmp"), "root");
}

TEST_F(FileOpsTest, DeleteDirRemovesOnlyAnEmptyFolderAndAlwaysSucceeds) {
  MakeDeviceDir("\\Temp\\Old");
  MakeDeviceDir("\\Temp\\Full");
  WriteDeviceFile("\\Temp\\Full\\f.txt", "f");
  // An empty, a full and a missing folder all give 1, so only the checks after these calls tell
  // them apart.
  EXPECT_EQ(DeleteItems("dir", "\\Temp\\Old"), 1);
  EXPECT_EQ(DeleteItems("Dir", "\\Temp\\Full"), 1);
  EXPECT_EQ(DeleteItems("dir", "\\Temp\\Missing"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Temp\\Old"));
  EXPECT_TRUE(DeviceFileExists("\\Temp\\Full\\f.txt"));
}

// ---- [DELETE] of registry keys and values --------------------------------------------

class DeleteRegistryTest : public FileOpsTest {
 protected:
  // The base set-up comes first because the values are written to the device's registry. 'Old'
  // gets a subkey so that deleting it has to take a whole tree, 'Keep' sits beside 'Size' to show
  // that only the named value goes, and 'Top' lies directly in the root key.
  void SetUp() override {
    FileOpsTest::SetUp();
    SetValue(platform::kHkeyLocalMachine, "Software\\Old\\Sub", "v", "1");
    SetValue(platform::kHkeyUsers, "X", "v", "1");
    SetValue(platform::kHkeyCurrentUser, "Software\\App", "Size", "10");
    SetValue(platform::kHkeyCurrentUser, "Software\\App", "Keep", "1");
    SetValue(platform::kHkeyCurrentUser, "", "Top", "1");
  }
  static void SetValue(platform::RegKey root, const std::string& path, const std::string& name,
                       const std::string& text) {
    platform::RegKey key = 0;
    ASSERT_EQ(platform::RegCreateKeyEx(root, ToWide(path), platform::kKeyAllAccess, &key), 0);
    std::u16string wide = ToWide(text);
    std::vector<uint8_t> data;
    // Registry strings are stored as UTF-16 with the low byte first. "10" becomes 31 00 30 00, and
    // with the two zero bytes of the terminator the size passed on is 6.
    for (char16_t c : wide) {
      data.push_back(static_cast<uint8_t>(c & 0xFF));
      data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    ASSERT_EQ(platform::RegSetValueEx(key, ToWide(name), platform::kRegSz, data.data(),
                                      static_cast<uint32_t>(data.size())),
              0);
    platform::RegCloseKey(key);
  }
  static bool KeyExists(platform::RegKey root, const std::string& path) {
    platform::RegKey key = 0;
    if (platform::RegOpenKeyEx(root, ToWide(path), 0, &key) != 0) return false;
    platform::RegCloseKey(key);
    return true;
  }
  // Asks for type and size only, with no data buffer. A missing key gives false just as a missing
  // value does, so a false result alone does not prove that the key is still there.
  static bool ValueExists(platform::RegKey root, const std::string& path, const std::string& name) {
    platform::RegKey key = 0;
    if (platform::RegOpenKeyEx(root, ToWide(path), 0, &key) != 0) return false;
    uint32_t type = 0;
    uint32_t size = 0;
    const bool found = platform::RegQueryValueEx(key, ToWide(name), &type, nullptr, &size) == 0;
    platform::RegCloseKey(key);
    return found;
  }
};

TEST_F(DeleteRegistryTest, DeletesKeysNamedWithTheirRoot) {
  // The key goes together with its subkey 'Sub', while the parent 'Software' stays.
  EXPECT_EQ(DeleteItems("key", "HKEY_LOCAL_MACHINE\\Software\\Old"), 1);
  EXPECT_FALSE(KeyExists(platform::kHkeyLocalMachine, "Software\\Old"));
  EXPECT_FALSE(KeyExists(platform::kHkeyLocalMachine, "Software\\Old\\Sub"));
  EXPECT_TRUE(KeyExists(platform::kHkeyLocalMachine, "Software"));
  // HKEY_USERS is accepted here, and root names compare without case.
  EXPECT_EQ(DeleteItems("Key", "hkey_users\\X"), 1);
  EXPECT_FALSE(KeyExists(platform::kHkeyUsers, "X"));
}

TEST_F(DeleteRegistryTest, KeyFailures) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"key", "HKEY_LOCAL_MACHINE\\Software\\Missing"},  // no such key
      {"key", "HKLM\\Software\\Old"},                    // not a root name
      {"key", "HKEY_LOCAL_MACHINE"},                     // the root name alone
      {"key", "HKEY_LOCAL_MACHINE\\"},                   // the root itself is never deleted
      {"value", "HKCU\\Software\\App\\Size"},            // not a root name
      {"files", "\\Temp\\*.*"},                          // not one of the four keys
      {"registry", "HKEY_LOCAL_MACHINE\\Software\\Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // Unlike files, folders and values, a key that is missing is a failure. Two of the cases point
    // at the existing 'Software\Old', so their 0 comes from the unknown root or the unknown
    // keyword and not from an absent key.
    EXPECT_EQ(DeleteItems(c.key, c.value), 0);
  }
  EXPECT_TRUE(KeyExists(platform::kHkeyLocalMachine, "Software\\Old\\Sub"));
  EXPECT_TRUE(ValueExists(platform::kHkeyCurrentUser, "Software\\App", "Size"));
}

TEST_F(DeleteRegistryTest, DeletesValuesAndSucceedsWhateverIsThere) {
  EXPECT_EQ(DeleteItems("value", "HKEY_CURRENT_USER\\Software\\App\\Size"), 1);
  EXPECT_FALSE(ValueExists(platform::kHkeyCurrentUser, "Software\\App", "Size"));
  EXPECT_TRUE(ValueExists(platform::kHkeyCurrentUser, "Software\\App", "Keep"));
  for (const char* value : {
           "HKEY_CURRENT_USER\\Software\\App\\Size",     // the value is gone already
           "HKEY_CURRENT_USER\\Software\\Missing\\Size",  // so is the key
           "HKEY_CURRENT_USER\\Top",                      // no separator after the root's
           "HKEY_CURRENT_USER",                           // the root name alone
           "HKEY_CURRENT_USER\\",
       }) {
    // Once the root name is valid the result is 1 even if nothing could be deleted. 'Top' does
    // exist, but with no separator between key and value name it is left alone, as the check after
    // the loop shows.
    EXPECT_EQ(DeleteItems("value", value), 1) << value;
  }
  EXPECT_TRUE(ValueExists(platform::kHkeyCurrentUser, "", "Top"));
  EXPECT_TRUE(ValueExists(platform::kHkeyCurrentUser, "Software\\App", "Keep"));
}

TEST_F(DeleteRegistryTest, ValueNameAfterAForwardSlash) {
  // The last separator of either kind splits key from value name: key 'Software\App', value
  // 'Keep'.
  EXPECT_EQ(DeleteItems("value", "HKEY_CURRENT_USER\\Software\\App/Keep"), 1);
  EXPECT_FALSE(ValueExists(platform::kHkeyCurrentUser, "Software\\App", "Keep"));
}

// ---- [ATTRIB] ------------------------------------------------------------------------

TEST_F(FileOpsTest, AttribReadAndWrite) {
  WriteDeviceFile("\\Windows\\app.ini", "x");
  // 'Read' sets the read-only bit and 'write' clears it; the keyword is matched without regard to
  // case.
  EXPECT_EQ(ChangeAttributes("Read", "\\Windows\\app.ini"), 1);
  EXPECT_TRUE(ReadOnly("\\Windows\\app.ini"));
  EXPECT_EQ(ChangeAttributes("write", "\\Windows\\app.ini"), 1);
  EXPECT_FALSE(ReadOnly("\\Windows\\app.ini"));
}

TEST_F(FileOpsTest, AttribKeepsTheOtherBits) {
  WriteDeviceFile("\\Windows\\app.ini", "x");
  ASSERT_TRUE(platform::SetFileAttributes(u"\\Windows\\app.ini", platform::kAttributeHidden));
  EXPECT_EQ(ChangeAttributes("Read", "\\Windows\\app.ini"), 1);
  // The mask keeps the low six bits, so higher bits that the device may report do not disturb the
  // comparison. Hidden must survive both the setting and the clearing of read-only.
  EXPECT_EQ(Attributes("\\Windows\\app.ini") & 0x3Fu, platform::kAttributeHidden | platform::kAttributeReadOnly);
  EXPECT_EQ(ChangeAttributes("Write", "\\Windows\\app.ini"), 1);
  EXPECT_EQ(Attributes("\\Windows\\app.ini") & 0x3Fu, platform::kAttributeHidden);
}

TEST_F(FileOpsTest, AttribOtherKeysAndMissingFilesDoNothingAndSucceed) {
  WriteDeviceFile("\\Windows\\app.ini", "x");
  const uint32_t before = Attributes("\\Windows\\app.ini");
  EXPECT_EQ(ChangeAttributes("Hidden", "\\Windows\\app.ini"), 1);
  // 'ReadOnly' begins with 'Read' but is a different keyword: the whole word has to match.
  EXPECT_EQ(ChangeAttributes("ReadOnly", "\\Windows\\app.ini"), 1);
  EXPECT_EQ(Attributes("\\Windows\\app.ini"), before);
  EXPECT_EQ(ChangeAttributes("Read", "\\Windows\\missing.ini"), 1);
  EXPECT_FALSE(DeviceFileExists("\\Windows\\missing.ini"));
}

// The path is taken as written: '.\app.ini' is not the install directory's
// file; the device takes it from its root.
TEST_F(FileOpsTest, AttribTakesThePathAsWritten) {
  Process().install_directory = "\\Pkg";
  // Two files of the same name, so whichever becomes read-only shows which folder the path was
  // taken from.
  WriteDeviceFile("\\Pkg\\app.ini", "pkg");
  WriteDeviceFile("\\app.ini", "root");
  EXPECT_EQ(ChangeAttributes("Read", ".\\app.ini"), 1);
  EXPECT_FALSE(ReadOnly("\\Pkg\\app.ini"));
  EXPECT_TRUE(ReadOnly("\\app.ini"));
}

// ---- [CREATEDIR] -----------------------------------------------------------------------

TEST_F(FileOpsTest, CreateDirOnceThenFails) {
  Process().install_directory = "\\Pkg";
  MakeDeviceDir("\\Pkg");
  EXPECT_EQ(MakeDirectory("Dir", ".\\data"), 1);
  EXPECT_EQ(Attributes("\\Pkg\\data") & platform::kAttributeDirectory, platform::kAttributeDirectory);
  // A folder that exists already is a failure here, and missing parents are not created, whereas
  // RenameFile does create the folders it needs.
  EXPECT_EQ(MakeDirectory("Dir", ".\\data"), 0);
  EXPECT_EQ(MakeDirectory("anything", "\\A\\B"), 0);  // '\A' is missing
  EXPECT_FALSE(DeviceFileExists("\\A"));
}

// ---- FindRecord -------------------------------------------------------------------------

TEST(FindRecordLayoutTest, FieldsLieWhereTheDosRecordHasThem) {
  // The fields follow each other without padding: 21 + 1 = 22, + 2 = 24, + 2 = 26, + 4 = 30.
  // Offset 26 is not a multiple of 4, so a plainly aligned 32-bit size would move to 28 and break
  // the layout.
  EXPECT_EQ(offsetof(FindRecord, attribute), 21u);
  EXPECT_EQ(offsetof(FindRecord, time), 22u);
  EXPECT_EQ(offsetof(FindRecord, date), 24u);
  EXPECT_EQ(offsetof(FindRecord, size), 26u);
  EXPECT_EQ(offsetof(FindRecord, name), 30u);
  FindRecord record;
  // The search reference lives at the end of the reserved bytes, low byte first, so 0x44 lands in
  // byte 17 and 0x11 in byte 20.
  record.SetSearchReference(0x11223344u);
  EXPECT_EQ(record.reserved[17], 0x44);
  EXPECT_EQ(record.reserved[20], 0x11);
}

TEST_F(FileOpsTest, RecordOfAFileWrittenAt134510On20050315) {
  WriteDeviceFile("\\Temp\\dated.txt", "12345");
  using namespace std::chrono;
  const sys_seconds written = sys_days{year{2005} / March / 15} + hours{13} + minutes{45} + seconds{10};
  // The file clock may count from another epoch than the system clock, hence the conversion. The
  // time is UTC and the record is expected to show the same 13:45, with no shift to a local zone.
  std::filesystem::last_write_time(HostPath("\\Temp\\dated.txt"), file_clock::from_sys(written));

  FindRecord record;
  ASSERT_EQ(FindFirstMatch("\\Temp\\dated.txt", &record), 0);
  // The date packs seven bits of year, four of month and five of day: 25, 3 and 15 give 0x326F.
  // The time packs hour, minute and halved seconds as 5, 6 and 5 bits: 13, 45 and 5 give 0x6DA5.
  EXPECT_EQ(record.Date() >> 9, 25);          // years after 1980
  EXPECT_EQ((record.Date() >> 5) & 0x0F, 3);  // month
  EXPECT_EQ(record.Date() & 0x1F, 15);        // day
  EXPECT_EQ(record.Time() >> 11, 13);         // hour
  EXPECT_EQ((record.Time() >> 5) & 0x3F, 45); // minute
  EXPECT_EQ(record.Time() & 0x1F, 5);         // seconds / 2
  EXPECT_EQ(record.Size(), 5u);
  EXPECT_EQ(record.Name(), "dated.txt");
  EXPECT_EQ(record.attribute, platform::kAttributeArchive);
  EXPECT_NE(record.SearchReference(), 0u);
  // Running out of matches does not end the search. The record keeps its reference, so
  // EndFindMatch still succeeds once; it then zeroes the reference, which makes a second call
  // fail.
  EXPECT_EQ(FindNextMatch(&record), -1);
  EXPECT_EQ(EndFindMatch(&record), 0);
  EXPECT_EQ(record.SearchReference(), 0u);
  EXPECT_EQ(EndFindMatch(&record), -1);
  EXPECT_EQ(OpenFindMatchCount(), 0u);
}

TEST_F(FileOpsTest, SearchListsEveryMatchOnceWithItsAttributes) {
  WriteDeviceFile("\\Data\\b.dll", "b");
  WriteDeviceFile("\\Data\\a.dll", "a");
  WriteDeviceFile("\\Data\\c.txt", "c");
  MakeDeviceDir("\\Data\\sub.dll");
  // This replaces the attributes, so b.dll loses its archive bit and is listed as 0x05, while the
  // untouched a.dll shows 0x20.
  ASSERT_TRUE(platform::SetFileAttributes(u"\\Data\\b.dll", platform::kAttributeReadOnly | platform::kAttributeSystem));

  std::vector<std::string> names;
  std::vector<uint8_t> attributes;
  FindRecord record;
  // FindFirstMatch already fills in the first match, so the body runs before FindNextMatch is
  // asked for another. The search has to be ended after the loop as well.
  if (FindFirstMatch("\\Data\\*.DLL", &record) == 0) {
    do {
      names.push_back(record.Name());
      attributes.push_back(record.attribute);
    } while (FindNextMatch(&record) == 0);
  }
  EXPECT_EQ(EndFindMatch(&record), 0);
  // The names come sorted although b.dll was written first, and the folder is listed along with
  // the files.
  EXPECT_EQ(names, (std::vector<std::string>{"a.dll", "b.dll", "sub.dll"}));
  EXPECT_EQ(attributes, (std::vector<uint8_t>{0x20, 0x01 | 0x04, 0x10}));
}

TEST_F(FileOpsTest, SearchThatFindsNothing) {
  // No match, a missing folder, an empty pattern and a path that climbs above the device's root
  // all end the same way: -1 and no search left open.
  for (const char* pattern : {"\\Data\\*.dll", "\\NoFolder\\*.*", "", "\\..\\..\\etc\\passwd"}) {
    FindRecord record;
    record.SetSearchReference(7);  // whatever was there before is cleared
    EXPECT_EQ(FindFirstMatch(pattern, &record), -1) << pattern;
    EXPECT_EQ(record.SearchReference(), 0u);
    EXPECT_EQ(EndFindMatch(&record), -1);
    EXPECT_EQ(FindNextMatch(&record), -1);
  }
  EXPECT_EQ(OpenFindMatchCount(), 0u);
}

TEST_F(FileOpsTest, TwoSearchesRunSideBySide) {
  WriteDeviceFile("\\A\\1.txt", "");
  WriteDeviceFile("\\A\\2.txt", "");
  WriteDeviceFile("\\B\\x.txt", "");
  FindRecord a;
  FindRecord b;
  ASSERT_EQ(FindFirstMatch("\\A\\*", &a), 0);
  ASSERT_EQ(FindFirstMatch("\\B\\*", &b), 0);
  EXPECT_NE(a.SearchReference(), b.SearchReference());
  EXPECT_EQ(b.Name(), "x.txt");
  // Each record follows its own search, so starting the one in '\B' does not disturb the position
  // in '\A'. The second result is 2.txt and '\B' has only one, so '.' and '..' are not reported.
  ASSERT_EQ(FindNextMatch(&a), 0);
  EXPECT_EQ(a.Name(), "2.txt");
  EXPECT_EQ(FindNextMatch(&b), -1);
  EXPECT_EQ(EndFindMatch(&a), 0);
  EXPECT_EQ(EndFindMatch(&b), 0);
}

TEST(FillFindRecordTest, PacksTheFields) {
  platform::FindData data;
  // File times count steps of 100 ns from 1601, so the last two cases, one second apart, differ by
  // 10000000.
  const struct {
    uint64_t file_time;
    uint16_t date;
    uint16_t time;
  } cases[] = {
      // 2005-03-15 13:45:11: odd seconds are halved, the remainder dropped.
      {127553679110000000ULL, (25 << 9) | (3 << 5) | 15, (13 << 11) | (45 << 5) | 5},
      // 1980-01-01 00:00:00.
      {119600064000000000ULL, (0 << 9) | (1 << 5) | 1, 0},
      // 1979-12-31 23:59:59: the year count -1 kept to its seven bits.
      {119600063990000000ULL, (0x7F << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
  };
  for (const auto& c : cases) {
    data.last_write_time = c.file_time;
    // Of these bits only 0x20 and 0x02 reach the record: 0x100 does not fit the one-byte field,
    // and 0x80 is dropped as well.
    data.attributes = 0x80 | 0x20 | 0x100 | 0x02;
    // The record has room for 32 bits of size, so the high half is lost and a file of more than 4
    // GB shows only its low part.
    data.size_high = 1;
    data.size_low = 0x01020304;
    data.name = u"x";
    FindRecord record;
    ASSERT_TRUE(FillFindRecord(data, &record));
    EXPECT_EQ(record.Date(), c.date);
    EXPECT_EQ(record.Time(), c.time);
    EXPECT_EQ(record.attribute, 0x22);
    EXPECT_EQ(record.Size(), 0x01020304u);
  }
}

TEST(FillFindRecordTest, NameFillsTheFieldButIsNeverCut) {
  platform::FindData data;
  // A time that can be split, so that the length of the name alone decides the results below.
  data.last_write_time = 127553679110000000ULL;
  FindRecord record;
  data.name = std::u16string(260, u'n');
  ASSERT_TRUE(FillFindRecord(data, &record));
  EXPECT_EQ(record.Name(), std::string(260, 'n'));
  data.name = u"short";
  ASSERT_TRUE(FillFindRecord(data, &record));
  EXPECT_EQ(record.Name(), "short");  // the rest of the field is cleared
  // One character over the limit of 260 makes the call fail, and the name from the previous call
  // stays in the record.
  data.name = std::u16string(261, u'n');
  EXPECT_FALSE(FillFindRecord(data, &record));
  EXPECT_EQ(record.Name(), "short");
}

TEST(FillFindRecordTest, FailsWhenTheTimeCannotBeSplit) {
  platform::FindData data;
  // With all bits set the value is beyond what can be turned into a calendar date, so the call
  // reports failure instead of packing a meaningless one.
  data.last_write_time = 0xFFFFFFFFFFFFFFFFULL;
  data.name = u"x";
  FindRecord record;
  EXPECT_FALSE(FillFindRecord(data, &record));
}

}  // namespace
}  // namespace tes
