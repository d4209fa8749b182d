/*
 * Checks how one script entry under a "[HKEY_...]" header becomes a registry value and, when a
 * stream is given, a line of export text. Most tests call WriteRegistryEntry, whose result is 0
 * for a refused or failed entry, 1 for a stored value and 2 for a numbered key that already holds
 * it. They then read the registry back through the platform calls, or close the stream and compare
 * the exported file. The header is passed by reference because a numbered key rewrites it, so
 * later entries of the section must reuse the same string. The install directory and the last
 * exported header are process-wide state, so some loops reset them between cases.
 */
#include "operations/registry_section.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "script/interpreter.h"
#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::RegKey;

constexpr RegKey kHklm = platform::kHkeyLocalMachine;

// Equality covers the type as well as the bytes, so a string "5" and a dword 0x35 count as
// different values although both begin with the byte 0x35.
struct StoredValue {
  uint32_t type = 0;
  Bytes data;
  bool operator==(const StoredValue&) const = default;
};

// GoogleTest picks up this operator to print a value when a comparison fails; without it the
// message would show raw object bytes. Dword(31) prints as "type", its number, then "bytes 1F 00
// 00 00".
std::ostream& operator<<(std::ostream& out, const StoredValue& value) {
  out << "type " << value.type << " bytes";
  for (uint8_t byte : value.data) {
    static const char kDigits[] = "0123456789ABCDEF";
    // The high half of the byte comes first: 0xE9 gives index 14 and then 9, printed as "E9".
    out << ' ' << kDigits[byte >> 4] << kDigits[byte & 15];
  }
  return out;
}

// UTF-16LE units of ASCII text, without a terminator.
Bytes Units(std::string_view text) {
  Bytes bytes;
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// A REG_SZ value as the device stores it: UTF-16LE with its terminator.
StoredValue Sz(std::string_view text) {
  Bytes bytes = Units(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return {platform::kRegSz, bytes};
}

// Builds the four bytes with the low one first, whatever the byte order of the host: 0x1F becomes
// 1F 00 00 00, and 0xFFFFFFFE becomes FE FF FF FF.
StoredValue Dword(uint32_t number) {
  return {platform::kRegDword,
          {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
           static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

class RegistrySectionTest : public testing::DeviceTest {
 protected:
  // Gives nullopt both for a missing key and for a missing value, so a comparison with an expected
  // value fails in either case. The value is queried twice, first for its size and then for its
  // bytes.
  static std::optional<StoredValue> Read(RegKey root, const std::string& path,
                                         const std::string& name) {
    RegKey key = 0;
    if (platform::RegOpenKeyEx(root, platform::NarrowToWide(path), platform::kKeyAllAccess,
                               &key) != 0) {
      return std::nullopt;
    }
    StoredValue value;
    uint32_t size = 0;
    const std::u16string wide_name = platform::NarrowToWide(name);
    // With a null buffer the call reports just the type and the size, which the next step needs to
    // allocate the room.
    int32_t status = platform::RegQueryValueEx(key, wide_name, &value.type, nullptr, &size);
    if (status == 0) {
      // An empty vector may return a null data pointer, which would turn the second query into
      // another size query. One spare byte avoids that for a value of length zero, such as the one
      // stored by "hex:", and the resize after the query takes it away again.
      value.data.resize(size == 0 ? 1 : size);
      status = platform::RegQueryValueEx(key, wide_name, &value.type, value.data.data(), &size);
      value.data.resize(size);
    }
    // The key is closed before the status is looked at, so the path for a missing value releases
    // the handle too.
    platform::RegCloseKey(key);
    if (status != 0) return std::nullopt;
    return value;
  }

  // A key counts as existing when it can be opened; the handle from the trial is closed at once.
  static bool KeyExists(RegKey root, const std::string& path) {
    RegKey key = 0;
    if (platform::RegOpenKeyEx(root, platform::NarrowToWide(path), platform::kKeyAllAccess,
                               &key) != 0) {
      return false;
    }
    platform::RegCloseKey(key);
    return true;
  }

  // Prepares a value directly through the platform calls, without the code under test, and creates
  // the key if needed. A failed ASSERT in here leaves this helper but not the test that called it.
  static void Store(const std::string& path, const std::string& name, const StoredValue& value) {
    RegKey key = 0;
    ASSERT_EQ(platform::RegCreateKeyEx(kHklm, platform::NarrowToWide(path),
                                       platform::kKeyAllAccess, &key),
              0);
    ASSERT_EQ(platform::RegSetValueEx(key, platform::NarrowToWide(name), value.type,
                                      value.data.data(),
                                      static_cast<uint32_t>(value.data.size())),
              0);
    platform::RegCloseKey(key);
  }

  // Opens an export with the "[REGFILE]" handler; the test closes it.
  platform::Stream* OpenExport(const std::string& key, const std::string& value) {
    platform::Stream* stream = nullptr;
    // A failed check is recorded but does not stop the function, because a fatal assertion cannot
    // be used where a value is returned.
    EXPECT_EQ(OpenRegistryExport(key, value, &stream), 1);
    EXPECT_NE(stream, nullptr);
    return stream;
  }
};

// ---- ParseHexByte -----------------------------------------------------------

TEST(ParseHexByteTest, ReadsUpToTwoDigits) {
  // Digits are read from the left and the first one fills the high half, so a lone "a" gives 0xA0
  // and not 0x0A. Reading stops at the first character that is no hex digit: "1g" gives 0x10,
  // while "g1" and " 1" give 0. A third digit is ignored, as in "fff".
  const struct {
    const char* text;
    uint8_t byte;
  } cases[] = {
      {"ab", 0xAB}, {"AB", 0xAB}, {"0f", 0x0F}, {"fff", 0xFF}, {"a,", 0xA0}, {"a", 0xA0},
      {",a", 0x00}, {"", 0x00},   {" 1", 0x00}, {"1 ", 0x10}, {"g1", 0x00}, {"1g", 0x10},
      {"-1", 0x00}, {"9Z", 0x90},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHexByte(c.text), c.byte) << "'" << c.text << "'";
  }
}

// ---- Value kinds --------------------------------------------------------------

struct ValueCase {
  const char* name;
  const char* value;
  // 1 when the value is stored, 0 when the text is refused. No case here gives 2, which needs a
  // numbered key.
  int result;
  std::optional<StoredValue> stored;  // nullopt: nothing written
};

TEST_F(RegistrySectionTest, StoresEachValueKindByteForByte) {
  // A value that starts with ".\" is resolved against this directory, which is how ".\data"
  // becomes "\Storage Card\Pkg\data".
  Process().install_directory = "\\Storage Card\\Pkg";
  const std::string too_long(300, 'x');
  std::string long_hex = "hex:";
  // Leaves a comma at the end of the text; it adds no byte, so the value expected below has
  // exactly 400 bytes.
  for (int i = 0; i < 400; ++i) long_hex += "ab,";
  // A prefix counts only with its colon, so "dword" alone is a string. Dwords are hexadecimal,
  // stop at the first bad character and are capped at 0xFFFFFFFF, and a minus sign wraps within 32
  // bits. A quoted list needs its closing quotes; each string gets a terminator and the list one
  // more, so "a", "b" takes 10 bytes. In hex data a blank after a comma is skipped, but one right
  // after the colon spoils the first byte. For hex(2) and hex(7) each listed byte becomes a 16-bit
  // unit: 25,53,00 is stored as 25 00 53 00 00 00.
  const ValueCase cases[] = {
      {"Port", "dword:1F", 1, Dword(31)},
      {"Port", "DWORD:1F", 1, Dword(31)},
      {"Port", "dword", 1, Sz("dword")},
      {"Port", "dword:", 1, Dword(0)},
      {"Port", "dword:0x10", 1, Dword(16)},
      {"Port", "dword:  +a", 1, Dword(10)},
      {"Port", "dword:-1", 1, Dword(0xFFFFFFFF)},
      {"Port", "dword:-0x2", 1, Dword(0xFFFFFFFE)},
      {"Port", "dword:123456789", 1, Dword(0xFFFFFFFF)},
      {"Port", "dword:fffffffff0", 1, Dword(0xFFFFFFFF)},
      {"Port", "dword:zz", 1, Dword(0)},
      {"Port", "dword:0x", 1, Dword(0)},
      {"Port", "dword:1f junk", 1, Dword(0x1F)},
      {"List", "multi_sz:\"a\", \"b\"", 1,
       StoredValue{platform::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
      {"List", "multi_sz: \"a\"", 0, std::nullopt},
      {"List", "multi_sz:\"a\", \"b", 0, std::nullopt},
      {"List", "multi_sz:\"a\",,\"b\"", 0, std::nullopt},
      {"List", "multi_sz:\"a\" x", 0, std::nullopt},
      {"List", "multi_sz:", 1, StoredValue{platform::kRegMultiSz, {0, 0}}},
      {"List", "multi_sz:\"\"", 1, StoredValue{platform::kRegMultiSz, {0, 0, 0, 0}}},
      {"List", "MULTI_SZ:\"a\"\"b\" ,", 1,
       StoredValue{platform::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
      {"Data", "hex:01, 02,ff", 1, StoredValue{platform::kRegBinary, {0x01, 0x02, 0xFF}}},
      {"Data", "hex:1,2", 1, StoredValue{platform::kRegBinary, {0x10, 0x20}}},
      {"Data", "hex: 01", 1, StoredValue{platform::kRegBinary, {0x00}}},
      {"Data", "hex:", 1, StoredValue{platform::kRegBinary, {}}},
      {"Data", "hex:01,", 1, StoredValue{platform::kRegBinary, {0x01}}},
      {"Data", "hex:01,,02", 1, StoredValue{platform::kRegBinary, {0x01, 0x00, 0x02}}},
      {"Data", "hex:0123,45", 1, StoredValue{platform::kRegBinary, {0x01, 0x45}}},
      {"Data", "HEX:ff", 1, StoredValue{platform::kRegBinary, {0xFF}}},
      {"Path", "hex(2):25,53,00", 1,
       StoredValue{platform::kRegExpandSz, {0x25, 0, 0x53, 0, 0, 0}}},
      {"Path", "hex(2):2", 1, StoredValue{platform::kRegExpandSz, {0x20, 0}}},
      {"Path", "hex(2):", 1, StoredValue{platform::kRegExpandSz, {}}},
      {"Multi", "hex(7):61,00,00", 1, StoredValue{platform::kRegMultiSz, {0x61, 0, 0, 0, 0, 0}}},
      {"Name", "Eth", 1, Sz("Eth")},
      {"Name", "", 1, Sz("")},
      {"Dir", ".\\data", 1, Sz("\\Storage Card\\Pkg\\data")},
      {"Dir", "\\Program Files\\\\Demo", 1, Sz("\\Program Files\\Demo")},
      {"Dir", "C:\\Data\\x", 1, Sz("\\Data\\x")},
      {"Url", "http://host", 1, Sz("http://host")},
      {"Long", too_long.c_str(), 1, Sz(too_long)},
      {"Data", long_hex.c_str(), 1, StoredValue{platform::kRegBinary, Bytes(400, 0xAB)}},
      {"Name", "caf\xe9", 1, StoredValue{platform::kRegSz, {'c', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0}}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    // Many cases share a name, so the value is reset first. A refused entry must leave "before" in
    // place, and an accepted one cannot pass on what an earlier case stored.
    Store("Software\\Kinds", c.name, Sz("before"));
    std::string header = "[HKEY_LOCAL_MACHINE\\Software\\Kinds]";
    EXPECT_EQ(WriteRegistryEntry(header, c.name, c.value, nullptr), c.result);
    EXPECT_EQ(Read(kHklm, "Software\\Kinds", c.name), c.stored.value_or(Sz("before")));
    // Without the "$#$" marker the header must come back unchanged, since the following entries of
    // a section go by it.
    EXPECT_EQ(header, "[HKEY_LOCAL_MACHINE\\Software\\Kinds]");
  }
}

TEST_F(RegistrySectionTest, CreatesTheKeysOnTheWay) {
  std::string header = "[HKEY_LOCAL_MACHINE\\Software\\A\\B]";
  // If the parent key were already there, finding it after the write would prove nothing.
  ASSERT_FALSE(KeyExists(kHklm, "Software\\A"));
  EXPECT_EQ(WriteRegistryEntry(header, "Port", "dword:1F", nullptr), 1);
  EXPECT_TRUE(KeyExists(kHklm, "Software\\A"));
  EXPECT_EQ(Read(kHklm, "Software\\A\\B", "Port"), Dword(31));
}

// The root name is matched without regard to letter case and must be followed by a subkey and a
// closing bracket; text after the bracket is ignored. The short form HKLM is refused, and so is
// HKEY_USERS, although the platform has that root.
TEST_F(RegistrySectionTest, AcceptsThreeRootsOnly) {
  const struct {
    const char* header;
    std::optional<RegKey> root;  // nullopt: every entry fails
  } cases[] = {
      {"[HKEY_LOCAL_MACHINE\\Software\\R]", kHklm},
      {"[hkey_current_user\\Software\\R]", platform::kHkeyCurrentUser},
      {"[HKEY_CLASSES_ROOT\\Software\\R]", platform::kHkeyClassesRoot},
      {"[HKEY_LOCAL_MACHINE\\Software\\R] ; trailing", kHklm},
      {"[HKEY_LOCAL_MACHINE]", std::nullopt},
      {"[HKEY_USERS\\X]", std::nullopt},
      {"[HKEY_LOCAL_MACHINE\\Software\\R", std::nullopt},
      {"[HKLM\\Software\\R]", std::nullopt},
      {"\\]", std::nullopt},
      {"]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // WriteRegistryEntry may change its header argument, so it gets a string of its own instead of
    // the literal from the table.
    std::string header = c.header;
    EXPECT_EQ(WriteRegistryEntry(header, "Port", "dword:2", nullptr), c.root ? 1 : 0);
    EXPECT_EQ(WriteRegistryEntry(header, "Name", "x", nullptr), c.root ? 1 : 0);
    if (c.root) {
      EXPECT_EQ(Read(*c.root, "Software\\R", "Port"), Dword(2));
    }
  }
  // A refused root must fail before any key is created under it.
  EXPECT_FALSE(KeyExists(platform::kHkeyUsers, "X"));
}

// ---- Numbered keys ------------------------------------------------------------

constexpr const char* kAdapterHeader = "[HKEY_LOCAL_MACHINE\\Comm\\Adapter$#$]";

// A value put into the registry before the entry is run, to occupy one of the numbered keys.
struct Preset {
  const char* key;
  const char* name;
  StoredValue value;
};

struct NumberedCase {
  const char* title;
  std::vector<Preset> presets;
  const char* name;
  const char* value;
  // 2 when a numbered key already holds the value and nothing is written, 1 when a new key was
  // taken.
  int result;
  const char* header;  // as rewritten
  const char* key;     // where the entry's value is then found
  std::optional<StoredValue> stored;
};

// The search counts up from 1 and ends at the first number whose key is missing, which is then
// created, or whose value equals the entry's in type and content. An existing key with another
// value, or without the value, is passed over. With "Wlan" in Adapter1 and "Eth" in Adapter3, an
// entry "Eth" therefore stops at the gap and creates Adapter2. Binary and multi-string entries
// match no stored value, so repeating one takes a further number.
TEST_F(RegistrySectionTest, NumberedKeyFindsOrTakesTheFirstMatchingNumber) {
  // As a stored string this takes 602 bytes with its terminator. It is too long for the buffer
  // used in the comparison, so even an identical string is treated as different and the next
  // number is taken.
  const std::string big(300, 'e');
  const NumberedCase cases[] = {
      {"no key yet: Adapter1 is created", {}, "Name", "Eth", 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]", "Comm\\Adapter1", Sz("Eth")},
      {"same string: matched, nothing written", {{"Comm\\Adapter1", "Name", Sz("Eth")}}, "Name",
       "Eth", 2, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]", "Comm\\Adapter1", Sz("Eth")},
      {"other string: the next number", {{"Comm\\Adapter1", "Name", Sz("Wlan")}}, "Name", "Eth",
       1, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz("Eth")},
      {"letter case differs: no match", {{"Comm\\Adapter1", "Name", Sz("eth")}}, "Name", "Eth", 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz("Eth")},
      {"first free number, a later match is not reached",
       {{"Comm\\Adapter1", "Name", Sz("Wlan")}, {"Comm\\Adapter3", "Name", Sz("Eth")}}, "Name",
       "Eth", 1, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz("Eth")},
      {"existing key without the value", {{"Comm\\Adapter1", "Other", Sz("Eth")}}, "Name", "Eth",
       1, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz("Eth")},
      {"same dword: matched", {{"Comm\\Adapter1", "Port", Dword(5)}}, "Port", "dword:5", 2,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]", "Comm\\Adapter1", Dword(5)},
      {"other dword", {{"Comm\\Adapter1", "Port", Dword(5)}}, "Port", "dword:6", 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Dword(6)},
      {"dword entry, string stored", {{"Comm\\Adapter1", "Port", Sz("5")}}, "Port", "dword:5", 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Dword(5)},
      {"string entry, dword stored", {{"Comm\\Adapter1", "Port", Dword(0x35)}}, "Port", "5", 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz("5")},
      {"binary never matches", {{"Comm\\Adapter1", "Data", {platform::kRegBinary, {1}}}}, "Data",
       "hex:01", 1, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2",
       StoredValue{platform::kRegBinary, {1}}},
      {"multi-string never matches",
       {{"Comm\\Adapter1", "List", {platform::kRegMultiSz, {'a', 0, 0, 0, 0, 0}}}}, "List",
       "multi_sz:\"a\"", 1, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2",
       StoredValue{platform::kRegMultiSz, {'a', 0, 0, 0, 0, 0}}},
      {"stored value beyond the query buffer never matches",
       {{"Comm\\Adapter1", "Name", Sz(big)}}, "Name", big.c_str(), 1,
       "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]", "Comm\\Adapter2", Sz(big)},
  };
  for (const NumberedCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The numbering depends on which keys exist, so the keys of the previous case have to go.
    // Before the first case there may be no such key, and then the failed deletion is accepted.
    ASSERT_EQ(platform::RegDeleteKey(kHklm, u"Comm") == 0 || !KeyExists(kHklm, "Comm"), true);
    for (const Preset& preset : c.presets) Store(preset.key, preset.name, preset.value);
    std::string header = kAdapterHeader;
    EXPECT_EQ(WriteRegistryEntry(header, c.name, c.value, nullptr), c.result);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(Read(kHklm, c.key, c.name), c.stored);
  }
}

// A second run of the same section finds its own key again and sends the
// section's other entries there.
TEST_F(RegistrySectionTest, NumberedSectionRunTwiceUsesTheSameKey) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Each run starts from the header as the script has it, with the marker; going on with the
    // rewritten header would skip the search this test is about.
    std::string header = kAdapterHeader;
    EXPECT_EQ(WriteRegistryEntry(header, "Name", "Eth", nullptr), run == 0 ? 1 : 2);
    EXPECT_EQ(header, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]");
    // The header now names Adapter1, so this entry goes straight there without a search. That
    // makes the first entry of a numbered section the one that identifies the key; the later ones
    // follow it.
    EXPECT_EQ(WriteRegistryEntry(header, "Speed", "dword:64", nullptr), 1);
    EXPECT_EQ(header, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]");
  }
  // The digits after "dword:" are hexadecimal, so 64 is read as 100.
  EXPECT_EQ(Read(kHklm, "Comm\\Adapter1", "Speed"), Dword(100));
  EXPECT_FALSE(KeyExists(kHklm, "Comm\\Adapter2"));
}

TEST_F(RegistrySectionTest, NumberedMarkerOnlyCountsInTheLastComponent) {
  // Text after the marker is dropped from the key name and from the header.
  std::string header = "[HKEY_LOCAL_MACHINE\\Comm\\Adapter$#$X]";
  // The number replaces everything from the marker on, so the "X" behind it does not end up in
  // "Adapter1".
  EXPECT_EQ(WriteRegistryEntry(header, "Name", "Eth", nullptr), 1);
  EXPECT_EQ(header, "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]");
  EXPECT_EQ(Read(kHklm, "Comm\\Adapter1", "Name"), Sz("Eth"));

  // A marker in an earlier component is part of that key's name; the header
  // keeps naming the key the value went into.
  header = "[HKEY_LOCAL_MACHINE\\Comm\\Set$#$\\Item$#$]";
  EXPECT_EQ(WriteRegistryEntry(header, "Name", "Eth", nullptr), 1);
  EXPECT_EQ(header, "[HKEY_LOCAL_MACHINE\\Comm\\Set$#$\\Item1]");
  EXPECT_EQ(Read(kHklm, "Comm\\Set$#$\\Item1", "Name"), Sz("Eth"));
  // The rewritten header still contains "$#$" in its middle component. That must not start a new
  // search: the value has to land in Item1, beside the one written before it.
  EXPECT_EQ(WriteRegistryEntry(header, "Port", "dword:1", nullptr), 1);
  EXPECT_EQ(Read(kHklm, "Comm\\Set$#$\\Item1", "Port"), Dword(1));
}

// ---- Registry export -------------------------------------------------------------

TEST_F(RegistrySectionTest, ExportWritesOneHeaderLinePerRunOfValues) {
  // Needed for the "Dir" entry, whose exported text is the resolved path and not the ".\data" of
  // the script.
  Process().install_directory = "\\Storage Card\\Pkg";
  platform::Stream* out = OpenExport("File", "\\Storage Card\\Pkg\\reg.txt");
  std::string demo = "[HKEY_LOCAL_MACHINE\\Software\\Demo]";
  std::string other = "[HKEY_LOCAL_MACHINE\\Software\\Other]";
  EXPECT_EQ(WriteRegistryEntry(demo, "Port", "dword:1F", out), 1);
  EXPECT_EQ(WriteRegistryEntry(demo, "Name", "Eth", out), 1);
  EXPECT_EQ(WriteRegistryEntry(other, "Dir", ".\\data", out), 1);
  EXPECT_EQ(WriteRegistryEntry(other, "List", "multi_sz:\"a", out), 0);  // not exported
  // Only the last exported header is remembered, not every header in the file. Going back to the
  // first key therefore writes its header line a second time, after a blank line.
  EXPECT_EQ(WriteRegistryEntry(demo, "Data", "hex:01,02", out), 1);
  platform::CloseStream(out);
  EXPECT_EQ(ReadDeviceFile("\\Storage Card\\Pkg\\reg.txt"),
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
            "\"Port\"=dword:1F\r\n"
            "\"Name\"=\"Eth\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
            "\"Dir\"=\"\\Storage Card\\Pkg\\data\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
            "\"Data\"=hex:01,02\r\n");
}

// A matched value is not written to the registry again but is still exported. Otherwise a restore
// that finds its key already present would produce an export without the value that identifies the
// key.
TEST_F(RegistrySectionTest, ExportShowsTheNumberedKeyAndMatchedValues) {
  Store("Comm\\Adapter1", "Name", Sz("Wlan"));
  Store("Comm\\Adapter2", "Name", Sz("Eth"));
  platform::Stream* out = OpenExport("File", "\\reg.txt");
  std::string header = kAdapterHeader;
  EXPECT_EQ(WriteRegistryEntry(header, "Name", "Eth", out), 2);
  EXPECT_EQ(WriteRegistryEntry(header, "Port", "dword:1", out), 1);
  platform::CloseStream(out);
  EXPECT_EQ(ReadDeviceFile("\\reg.txt"),
            "[HKEY_LOCAL_MACHINE\\Comm\\Adapter2]\r\n"
            "\"Name\"=\"Eth\"\r\n"
            "\"Port\"=dword:1\r\n");
}

// Text of up to 48 characters stays on the line of its name. Longer text is broken after its
// prefix, if it has one, and then after a comma or white space, with at most 48 characters to a
// line. The first stretch after the prefix is cut at its last comma even if the rest would fit: 16
// bytes take 47 characters and still split into 15 and 1. After a full line of 48 characters, a
// rest of 47 stays whole, which gives 16 and 16 for 32 bytes.
TEST_F(RegistrySectionTest, ExportWrapsLongValueTexts) {
  std::string bytes16;
  std::string bytes32;
  for (int i = 0; i < 32; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    std::string byte = {kDigits[i >> 4], kDigits[i & 15]};
    // The comma goes before every byte but the first, so neither text ends in one; a trailing
    // comma is a separate case below.
    if (i < 16) bytes16 += (i ? "," : "") + byte;
    bytes32 += (i ? "," : "") + byte;
  }
  const std::string hex48 = "hex:" + std::string("01,01,01,01,01,01,01,01,01,01,01,01,01,01,01");
  // The cases around the limit depend on this length: 4 characters of prefix, 15 bytes of two
  // digits and 14 commas make 48.
  ASSERT_EQ(hex48.size(), 48u);
  // Has no comma, white space or prefix, so there is nowhere to cut but at the 48th character,
  // which leaves 12 for the second line.
  const std::string long_words(60, 'a');
  const struct {
    const char* title;
    RegistryValueKind kind;
    std::string text;
    std::string line;  // after '"V"='
  } cases[] = {
      {"dword", RegistryValueKind::kDword, "dword:1F", "dword:1F\r\n"},
      {"48 characters stay on one line", RegistryValueKind::kBinary, hex48, hex48 + "\r\n"},
      {"49 characters are wrapped", RegistryValueKind::kBinary, hex48 + "1",
       "hex:\\\r\n     01,01,01,01,01,01,01,01,01,01,01,01,01,01,\\\r\n     011\r\n"},
      {"16 bytes: 15 on a line, then the last", RegistryValueKind::kBinary, "hex:" + bytes16,
       "hex:\\\r\n     00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,\\\r\n     0f\r\n"},
      {"32 bytes: 16 on a line", RegistryValueKind::kBinary, "hex:" + bytes32,
       "hex:\\\r\n"
       "     00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\\\r\n"
       "     10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f\r\n"},
      {"multi-string cut after white space", RegistryValueKind::kMultiString,
       "multi_sz:\"first string\" \"second string\" \"third and last\"",
       "multi_sz:\\\r\n     \"first string\" \"second string\" \"third and \\\r\n     last\"\r\n"},
      {"no cut point: 48 characters a line", RegistryValueKind::kBinary, long_words,
       "     " + long_words.substr(0, 48) + "\\\r\n     " + long_words.substr(48) + "\r\n"},
      // The last line never ends in a continuation mark, even when the text
      // ends at a cut: a reader would join the next value line onto it.
      {"trailing comma", RegistryValueKind::kBinary, hex48 + ",",
       "hex:\\\r\n     01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,\r\n"},
      {"data without cut point", RegistryValueKind::kDword, "dword:" + std::string(43, '0'),
       "dword:\\\r\n     " + std::string(43, '0') + "\r\n"},
      {"strings are never wrapped", RegistryValueKind::kString, long_words,
       "\"" + long_words + "\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ResetProcessValues();
    platform::Stream* out = OpenExport("File", "\\wrap.txt");
    // Calls the export step directly, so no registry value is involved and the text need not be
    // valid for its kind. The kind decides the form: a string is put in quotes and kept on one
    // line.
    EXPECT_TRUE(ExportRegistryValue(out, "[HKEY_LOCAL_MACHINE\\W]", c.kind, "V", c.text));
    platform::CloseStream(out);
    EXPECT_EQ(ReadDeviceFile("\\wrap.txt"), "[HKEY_LOCAL_MACHINE\\W]\r\n\"V\"=" + c.line);
  }
}

TEST_F(RegistrySectionTest, ExportOfA16ByteValueThroughTheSection) {
  platform::Stream* out = OpenExport("File", "\\reg.txt");
  std::string header = "[HKEY_LOCAL_MACHINE\\Software\\Demo]";
  // The text has 51 characters with its prefix, which is over the limit of 48 and makes the export
  // wrap it.
  EXPECT_EQ(WriteRegistryEntry(header, "Data",
                               "hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff", out),
            1);
  platform::CloseStream(out);
  EXPECT_EQ(ReadDeviceFile("\\reg.txt"),
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
            "\"Data\"=hex:\\\r\n"
            "     00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,\\\r\n"
            "     ff\r\n");
}

// "Append", in any letter case, is the one key here that keeps the old contents; the other names
// tried empty the file just as "File" does.
TEST_F(RegistrySectionTest, AppendKeepsTheOldTextAndFileEmptiesIt) {
  Process().install_directory = "\\Pkg";
  const struct {
    const char* key;
    std::string expected;
  } cases[] = {
      {"Append", "old line\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"v\"\r\n"},
      {"aPPEND", "old line\r\n[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"v\"\r\n"},
      {"File", "[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"v\"\r\n"},
      {"Anything", "[HKEY_LOCAL_MACHINE\\S]\r\n\"N\"=\"v\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Clears the header remembered from the case before. Without this the second append, under the
    // same header, would add its value with no header line. The install directory has to be set
    // again afterwards.
    ResetProcessValues();
    Process().install_directory = "\\Pkg";
    WriteDeviceFile("\\Pkg\\reg.txt", "old line\r\n");
    platform::Stream* out = OpenExport(c.key, ".\\reg.txt");
    std::string header = "[HKEY_LOCAL_MACHINE\\S]";
    EXPECT_EQ(WriteRegistryEntry(header, "N", "v", out), 1);
    platform::CloseStream(out);
    EXPECT_EQ(ReadDeviceFile("\\Pkg\\reg.txt"), c.expected);
  }

  // "File" alone empties the file.
  WriteDeviceFile("\\Pkg\\reg.txt", "old line\r\n");
  // No value is written between opening and closing, so it is the opening itself that empties the
  // file.
  platform::CloseStream(OpenExport("File", ".\\reg.txt"));
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\reg.txt"), "");
}

TEST_F(RegistrySectionTest, OpenRegistryExportCreatesFoldersOrFails) {
  platform::CloseStream(OpenExport("File", "\\Storage Card\\New\\Deep\\reg.txt"));
  EXPECT_TRUE(DeviceFileExists("\\Storage Card\\New\\Deep\\reg.txt"));

  WriteDeviceFile("\\Blocker", "a file, not a folder");
  // With the leading backslash the path has 260 characters, which is too long to be accepted.
  const std::string too_long = "\\" + std::string(259, 'x');
  // The four failures are an empty path, a path that names a folder, one that needs a folder where
  // a file stands, and one that is too long.
  for (const std::string& value : {std::string(""), std::string("\\Windows"),
                                   std::string("\\Blocker\\reg.txt"), too_long}) {
    SCOPED_TRACE(value);
    platform::Stream* out = reinterpret_cast<platform::Stream*>(1);  // must be replaced
    EXPECT_EQ(OpenRegistryExport("File", value, &out), 0);
    EXPECT_EQ(out, nullptr);
  }
}

// Within one process the last exported header is remembered across exports:
// an appended export that goes on under the same header adds no header line,
// but an emptied export starts with its own header, or the values before its
// first header line would be skipped when the file is read back.
TEST_F(RegistrySectionTest, LastExportedHeaderAcrossExports) {
  std::string header = "[HKEY_LOCAL_MACHINE\\S]";
  platform::Stream* out = OpenExport("File", "\\a.txt");
  EXPECT_EQ(WriteRegistryEntry(header, "One", "1", out), 1);
  platform::CloseStream(out);

  // Same file and same header as before, so the new value continues the section already in the
  // file.
  out = OpenExport("Append", "\\a.txt");
  EXPECT_EQ(WriteRegistryEntry(header, "Two", "2", out), 1);
  platform::CloseStream(out);
  EXPECT_EQ(ReadDeviceFile("\\a.txt"),
            "[HKEY_LOCAL_MACHINE\\S]\r\n\"One\"=\"1\"\r\n\"Two\"=\"2\"\r\n");

  // The remembered header equals this one, yet the file is empty, so the header line has to be
  // written again.
  out = OpenExport("File", "\\b.txt");
  EXPECT_EQ(WriteRegistryEntry(header, "Three", "3", out), 1);
  platform::CloseStream(out);
  EXPECT_EQ(ReadDeviceFile("\\b.txt"), "[HKEY_LOCAL_MACHINE\\S]\r\n\"Three\"=\"3\"\r\n");
}

// The registry value is written, but an entry whose export line is lost
// fails, and the export holds no half line.
TEST_F(RegistrySectionTest, ExportWriteFailureFailsTheEntry) {
  const std::string first = "[HKEY_LOCAL_MACHINE\\S]\r\n\"One\"=\"1\"\r\n";
  // The limit leaves room for the whole first export and 3 more bytes. The second line needs 11,
  // so it fails partway, and the comparison below shows that those 3 bytes do not stay in the
  // file.
  SetDeviceSettings({{"faults", {{"disk_full_after_bytes", first.size() + 3}}}});
  platform::Stream* out = OpenExport("File", "\\reg.txt");
  std::string header = "[HKEY_LOCAL_MACHINE\\S]";
  EXPECT_EQ(WriteRegistryEntry(header, "One", "1", out), 1);
  EXPECT_EQ(WriteRegistryEntry(header, "Two", "2", out), 0);
  platform::CloseStream(out);
  // The value reaches the registry before its line is exported and is not taken back, so a result
  // of 0 does not mean that the registry is unchanged.
  EXPECT_EQ(Read(kHklm, "S", "Two"), Sz("2"));
  EXPECT_EQ(ReadDeviceFile("\\reg.txt"), first);
}

// ---- Through the interpreter -------------------------------------------------------

TEST_F(RegistrySectionTest, ProcessingLogShowsTheRewrittenHeader) {
  // Occupies number 1 with another name, so the number in the log can only come from the search.
  Store("Comm\\Adapter1", "Name", Sz("Wlan"));
  WriteDeviceFile("\\Pkg\\Restore\\CvPrdRst.dat",
                  "[TESSARINE]\r\n"
                  "[HKEY_LOCAL_MACHINE\\Comm\\Adapter$#$]\r\n"
                  "Name = Eth\r\n"
                  "Port = dword:1F\r\n");
  // The processing log is written to this directory, and the script runs from a folder below it.
  Process().install_directory = "\\Pkg";
  ProcessScript("\\Pkg\\Restore\\CvPrdRst.dat");
  EXPECT_EQ(Read(kHklm, "Comm\\Adapter2", "Port"), Dword(31));
  // Even the first item appears under Adapter2, so an item must be logged after its entry has run
  // and rewritten the header. Logged earlier, it would show the "$#$" marker instead of the key
  // that was used.
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\TesProc.dat"),
            "*** Processing: \\Pkg\\Restore\\CvPrdRst.dat ***\r\n"
            "\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Comm\\Adapter2], Status: Complete\r\n"
            "   Item: Name\r\n"
            "   Value: Eth\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Comm\\Adapter2], Status: Complete\r\n"
            "   Item: Port\r\n"
            "   Value: dword:1F\r\n"
            "\r\n"
            "*** Processing complete ***\r\n");
}

}  // namespace
}  // namespace tes
