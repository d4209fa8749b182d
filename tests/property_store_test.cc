#include "properties/property_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "script/path_helpers.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr std::string_view kTessarineKey = "Software\\Corvanta\\Tessarine";

class PropertyStoreTest : public testing::DeviceTest {
 protected:
  // Writes a value of any type; strings go in as UTF-16LE with terminator.
  static void WriteValue(platform::RegKey root, std::string_view path, std::string_view name,
                         uint32_t type, const std::vector<uint8_t>& data) {
    platform::RegKey key = 0;
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on to
    // its own checks.
    ASSERT_EQ(platform::RegCreateKeyEx(root, ToWide(path), platform::kKeyAllAccess, &key), 0);
    ASSERT_EQ(platform::RegSetValueEx(key, ToWide(name), type, data.data(),
                                      static_cast<uint32_t>(data.size())),
              0);
    platform::RegCloseKey(key);
  }

  static std::vector<uint8_t> StringBytes(std::u16string_view text) {
    return testing::RegistryStringBytes(text);
  }

  static void WriteString(std::string_view path, std::string_view name, std::string_view value,
                          uint32_t type = platform::kRegSz,
                          platform::RegKey root = platform::kHkeyLocalMachine) {
    WriteValue(root, path, name, type, StringBytes(ToWide(value)));
  }

  static std::string Get(std::string_view name) {
    std::string value;
    return GetProperty(name, &value) ? value : "<none>";
  }
};

TEST_F(PropertyStoreTest, StartsBelowTheTessarineKey) {
  EXPECT_EQ(GetRootKey(), kTessarineKey);
  WriteString(kTessarineKey, "Temp", "\\Temp\\Tes");
  EXPECT_EQ(Get("Temp"), "\\Temp\\Tes");
}

TEST_F(PropertyStoreTest, CurrentDirectoryReadsInstallDirAndIsCachedUnderTheAskedName) {
  WriteString(kTessarineKey, "InstallDir", "\\Program Files\\Demo");
  EXPECT_EQ(Get("current_Directory"), "\\Program Files\\Demo");

  // The second lookup differs in case yet must return the old directory, so the cache entry
  // belongs to the asked name without regard to case.
  WriteString(kTessarineKey, "InstallDir", "\\Moved");
  EXPECT_EQ(Get("CURRENT_DIRECTORY"), "\\Program Files\\Demo");
  // "InstallDir" itself is another name and is read afresh.
  EXPECT_EQ(Get("InstallDir"), "\\Moved");
}

// Also: a value written after it was read is not seen again.
TEST_F(PropertyStoreTest, SecondLookupInAnotherCaseIsServedFromTheCache) {
  WriteString(kTessarineKey, "Temp", "\\Temp");
  EXPECT_EQ(Get("TEMP"), "\\Temp");
  WriteString(kTessarineKey, "Temp", "\\Other");
  EXPECT_EQ(Get("temp"), "\\Temp");
  EXPECT_EQ(Get("Temp"), "\\Temp");
}

TEST_F(PropertyStoreTest, MissingPropertyIsAskedAgainNextTime) {
  // A failed lookup must leave no cache entry, or the value written next would stay hidden.
  EXPECT_EQ(Get("Temp"), "<none>");
  WriteString(kTessarineKey, "Temp", "\\Temp");
  EXPECT_EQ(Get("Temp"), "\\Temp");
}

TEST_F(PropertyStoreTest, MissingRootKeyFindsNothing) {
  SetRootKey("Software\\Nowhere");
  EXPECT_EQ(Get("Temp"), "<none>");
}

// A "[HKEY_CURRENT_USER\Software\Other]" header moves the root key to
// "Software\Other", which is still read below HKEY_LOCAL_MACHINE.
TEST_F(PropertyStoreTest, RootKeyIsAlwaysBelowLocalMachine) {
  // The value under the current user must not be found. Because that miss is not cached, the later
  // write under the local machine is seen by the second lookup.
  WriteString("Software\\Other", "Port", "user", platform::kRegSz, platform::kHkeyCurrentUser);
  SetRootKey("Software\\Other");
  EXPECT_EQ(GetRootKey(), "Software\\Other");
  EXPECT_EQ(Get("Port"), "<none>");
  WriteString("Software\\Other", "Port", "machine");
  EXPECT_EQ(Get("Port"), "machine");
}

TEST_F(PropertyStoreTest, CacheIsKeptPerRootKey) {
  WriteString(kTessarineKey, "Temp", "\\First");
  WriteString("Software\\Demo", "Temp", "\\Second");
  EXPECT_EQ(Get("Temp"), "\\First");

  SetRootKey("Software\\Demo");
  EXPECT_EQ(Get("Temp"), "\\Second");

  // Back under the first key (in another case): the value read there before.
  WriteString(kTessarineKey, "Temp", "\\Changed");
  // Switching keys must not drop what was read under the first one. "\\First" instead of
  // "\\Changed" shows that its cache is found again, with the key name compared without case.
  SetRootKey("SOFTWARE\\corvanta\\TESSARINE");
  EXPECT_EQ(Get("Temp"), "\\First");
}

TEST_F(PropertyStoreTest, OnlyPlainStringsAreAccepted) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // The data would mostly pass as text if the type were ignored: the "Multi" bytes begin with a
  // terminated "a" and the "Binary" bytes spell a terminated "ab". The type alone must therefore
  // cause the refusal.
  const std::vector<Case> cases = {
      {"Expandable", platform::kRegExpandSz, StringBytes(u"%TEMP%")},
      {"Multi", platform::kRegMultiSz, {'a', 0, 0, 0, 0, 0}},
      {"Number", platform::kRegDword, {1, 0, 0, 0}},
      {"Binary", platform::kRegBinary, {'a', 0, 'b', 0, 0, 0}},
      {"None", platform::kRegNone, StringBytes(u"x")},
  };
  for (const Case& c : cases) {
    WriteValue(platform::kHkeyLocalMachine, kTessarineKey, c.name, c.type, c.data);
    EXPECT_EQ(Get(c.name), "<none>") << c.name;
  }
}

TEST_F(PropertyStoreTest, ValuesUpTo259CharactersFit) {
  // With its terminator the longest accepted value takes 260 wide characters; one more character
  // makes the lookup fail instead of returning a cut value.
  const std::string fits(259, 'a');
  WriteString(kTessarineKey, "Fits", fits);
  WriteString(kTessarineKey, "TooLong", fits + "b");
  EXPECT_EQ(Get("Fits"), fits);
  EXPECT_EQ(Get("TooLong"), "<none>");
}

TEST_F(PropertyStoreTest, ValueIsConvertedToTheAnsiCodePage) {
  WriteValue(platform::kHkeyLocalMachine, kTessarineKey, "Name", platform::kRegSz,
             StringBytes(u"Caf\u00e9"));
  EXPECT_EQ(Get("Name"), "Caf\xe9");
}

// 259 wide characters may need more than 259 bytes in a double-byte code
// page; such a value is refused rather than cut.
TEST_F(PropertyStoreTest, NarrowValueMustFit259Bytes) {
  SetDeviceSettings({{"code_page", "932"}});
  // 129 characters of two bytes plus "a" give 258 + 1 = 259 bytes, which fits; 130 such characters
  // give 260. Both are far below 259 wide characters, so only the narrow length decides.
  const std::u16string fits(129, u'\u3042');  // two bytes each in code page 932
  WriteValue(platform::kHkeyLocalMachine, kTessarineKey, "Fits", platform::kRegSz,
             StringBytes(fits + u"a"));
  WriteValue(platform::kHkeyLocalMachine, kTessarineKey, "TooLong", platform::kRegSz,
             StringBytes(fits + u"\u3042"));
  EXPECT_EQ(Get("Fits").size(), 259u);
  EXPECT_EQ(Get("TooLong"), "<none>");
}

TEST_F(PropertyStoreTest, ValueEndsAtItsFirstNul) {
  // The stored data is eight bytes long, but the text after the first terminator must not reach
  // the result.
  WriteValue(platform::kHkeyLocalMachine, kTessarineKey, "Name", platform::kRegSz,
             {'a', 0, 0, 0, 'b', 0, 0, 0});
  EXPECT_EQ(Get("Name"), "a");
}

TEST_F(PropertyStoreTest, EmptyStringIsAValue) {
  WriteString(kTessarineKey, "Empty", "");
  EXPECT_EQ(Get("Empty"), "");
}

TEST_F(PropertyStoreTest, OverlongRootKeyIsKeptWholeAndReadsNothing) {
  // "Software\\" has 9 characters, so 9 + 251 = 260.
  const std::string long_key = "Software\\" + std::string(251, 'k');
  ASSERT_EQ(long_key.size(), 260u);
  WriteString(long_key, "Temp", "\\Temp");
  SetRootKey(long_key);
  EXPECT_EQ(GetRootKey(), long_key);
  EXPECT_EQ(Get("Temp"), "<none>");

  // The value was written below the 260 character name, so the name without its last "k" is a
  // different key and finds nothing either.
  SetRootKey(long_key.substr(0, 259));
  EXPECT_EQ(Get("Temp"), "<none>");
}

TEST_F(PropertyStoreTest, ResetForgetsRootKeyAndCache) {
  WriteString(kTessarineKey, "Temp", "\\Temp");
  EXPECT_EQ(Get("Temp"), "\\Temp");
  SetRootKey("Software\\Demo");
  ResetPropertyStore();
  EXPECT_EQ(GetRootKey(), kTessarineKey);
  // "\\Temp" would come back here if the reset had restored the root key but kept the cache.
  WriteString(kTessarineKey, "Temp", "\\Other");
  EXPECT_EQ(Get("Temp"), "\\Other");
}

}  // namespace
}  // namespace tes
