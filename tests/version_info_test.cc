// The PE reader and the version calls of the simulated device, on images
// built by tests/fixtures/version/make_fixtures.sh.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/pe_image.h"
#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

using platform::host::ExportNames;
using platform::host::FindVersionResource;
using platform::host::ParsePeImage;
using platform::host::PeImage;

const std::u16string kFileVersionQuery = u"\\StringFileInfo\\040904b0\\FileVersion";

std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TES_SOURCE_DIR) + "/tests/fixtures/version/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// FileVersion text of an image held in memory, as the device reads it.
std::optional<std::u16string> VersionText(const std::vector<uint8_t>& file) {
  PeImage image;
  if (!ParsePeImage(file, &image)) return std::nullopt;
  std::optional<std::vector<uint8_t>> block = FindVersionResource(file, image);
  if (!block) return std::nullopt;
  std::u16string text;
  if (!platform::VerQueryString(*block, kFileVersionQuery, &text)) return std::nullopt;
  return text;
}

struct FixtureCase {
  const char* file;
  uint16_t machine;
  bool pe32_plus;
  bool dll;
  std::optional<std::u16string> version;  // none: no FileVersion in table 040904b0
};

const FixtureCase kFixtures[] = {
    {"v1234.exe", platform::host::kPeMachineI386, false, false, u"1, 2, 3, 4"},
    {"v12310_arm.dll", platform::host::kPeMachineArmNt, false, true, u"1, 2, 3, 10"},
    {"v2_x64.dll", platform::host::kPeMachineAmd64, true, true, u"2,0,0,0"},
    {"v0000.dll", platform::host::kPeMachineI386, false, true, u"0, 0, 0, 0"},
    {"two_tables.dll", platform::host::kPeMachineI386, false, true, u"3, 0, 0, 1"},
    {"german.dll", platform::host::kPeMachineI386, false, true, std::nullopt},
    {"noversion.dll", platform::host::kPeMachineI386, false, true, std::nullopt},
    // One resource per language: English (United States) is taken, though
    // Arabic sorts first; without it a neutral one.
    {"per_language.dll", platform::host::kPeMachineI386, false, true, u"4, 5, 6, 7"},
    {"neutral.dll", platform::host::kPeMachineI386, false, true, u"5, 0, 0, 0"},
    // A version resource under another ID than 1 is not the file's version.
    {"id2.dll", platform::host::kPeMachineI386, false, true, std::nullopt},
};

TEST(PeImageTest, ReadsHeadersAndVersionOfEveryFixture) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> file = ReadFixture(c.file);
    PeImage image;
    ASSERT_TRUE(ParsePeImage(file, &image));
    EXPECT_EQ(image.machine, c.machine);
    EXPECT_EQ(image.pe32_plus, c.pe32_plus);
    EXPECT_EQ(image.IsDll(), c.dll);
    EXPECT_FALSE(image.sections.empty());
    EXPECT_EQ(VersionText(file), c.version);
  }
}

TEST(PeImageTest, NoVersionResourceAtAll) {
  std::vector<uint8_t> file = ReadFixture("noversion.dll");
  PeImage image;
  ASSERT_TRUE(ParsePeImage(file, &image));
  EXPECT_FALSE(FindVersionResource(file, image));
}

TEST(PeImageTest, ListsExportedNames) {
  const struct {
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      {"v12310_arm.dll", {"FixtureHelper", "FixtureVersion"}},
      {"v2_x64.dll", {"FixtureHelper", "FixtureVersion"}},
      {"noversion.dll", {"FixtureHelper", "FixtureVersion"}},
      {"v1234.exe", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> file = ReadFixture(c.file);
    PeImage image;
    ASSERT_TRUE(ParsePeImage(file, &image));
    EXPECT_EQ(ExportNames(file, image), c.names);
  }
}

TEST(PeImageTest, RefusesWhatIsNotAnImage) {
  std::vector<uint8_t> mz_only = {'M', 'Z'};
  std::vector<uint8_t> text(200, 'a');
  std::vector<uint8_t> dos_only = ReadFixture("v1234.exe");
  dos_only.resize(64);
  // A DOS header whose new-header offset points far past the end.
  std::vector<uint8_t> far_offset(64, 0);
  far_offset[0] = 'M';
  far_offset[1] = 'Z';
  far_offset[0x3C] = 0xF0;
  far_offset[0x3F] = 0x7F;
  for (const auto& file : {std::vector<uint8_t>(), mz_only, text, dos_only, far_offset}) {
    PeImage image;
    EXPECT_FALSE(ParsePeImage(file, &image));
  }
}

// A cut-off image either still yields what the whole one does (the cut lies
// after everything read) or nothing; it never yields something else and
// never reads past its end (the sanitizers watch that).
TEST(PeImageTest, EveryTruncationIsSafe) {
  for (const FixtureCase& c : kFixtures) {
    // One image of each machine and layout, and the one with two tables.
    const std::string file = c.file;
    if (file != "v1234.exe" && file != "v12310_arm.dll" && file != "v2_x64.dll" && file != "two_tables.dll") {
      continue;
    }
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> whole = ReadFixture(c.file);
    std::vector<std::string> whole_names;
    PeImage whole_image;
    ASSERT_TRUE(ParsePeImage(whole, &whole_image));
    whole_names = ExportNames(whole, whole_image);
    for (size_t length = 0; length < whole.size(); ++length) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      std::optional<std::u16string> version = VersionText(cut);
      if (version) {
        EXPECT_EQ(version, c.version) << "cut at " << length;
      }
      PeImage image;
      if (ParsePeImage(cut, &image)) {
        std::vector<std::string> names = ExportNames(cut, image);
        if (!names.empty()) {
          EXPECT_EQ(names, whole_names) << "cut at " << length;
        }
      }
    }
  }
}

// Every single byte overwritten with 0xFF or 0x00: whatever the reader makes
// of it, it stays inside the buffer.
TEST(PeImageTest, EveryCorruptedByteIsSafe) {
  for (const char* name : {"v1234.exe", "v12310_arm.dll", "v2_x64.dll"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = ReadFixture(name);
    for (size_t i = 0; i < file.size(); ++i) {
      const uint8_t original = file[i];
      for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}}) {
        file[i] = value;
        VersionText(file);
        PeImage image;
        if (ParsePeImage(file, &image)) ExportNames(file, image);
      }
      file[i] = original;
    }
  }
}

// ---- The version block ------------------------------------------------------

// Builds one node of a version block, children already built.
std::vector<uint8_t> Node(std::u16string_view key, std::u16string_view text, bool has_text,
                          const std::vector<uint8_t>& children) {
  std::vector<uint8_t> node(6, 0);
  auto put16 = [&node](uint16_t v) {
    node.push_back(static_cast<uint8_t>(v & 0xFF));
    node.push_back(static_cast<uint8_t>(v >> 8));
  };
  for (char16_t c : key) put16(c);
  put16(0);
  while (node.size() % 4 != 0) node.push_back(0);
  uint16_t value_length = 0;
  if (has_text) {
    for (char16_t c : text) put16(c);
    put16(0);
    value_length = static_cast<uint16_t>(text.size() + 1);
  }
  while (node.size() % 4 != 0) node.push_back(0);
  node.insert(node.end(), children.begin(), children.end());
  node[0] = static_cast<uint8_t>(node.size() & 0xFF);
  node[1] = static_cast<uint8_t>(node.size() >> 8);
  node[2] = static_cast<uint8_t>(value_length & 0xFF);
  node[3] = static_cast<uint8_t>(value_length >> 8);
  node[4] = has_text ? 1 : 0;
  return node;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> Block(std::u16string_view table, std::u16string_view file_version) {
  auto strings = Concat({Node(u"CompanyName", u"Corvanta", true, {}),
                         Node(u"FileVersion", file_version, true, {})});
  auto table_node = Node(table, u"", false, strings);
  auto string_file_info = Node(u"StringFileInfo", u"", false, table_node);
  return Node(u"VS_VERSION_INFO", u"", false, string_file_info);
}

TEST(VerQueryStringTest, WalksTheBlock) {
  const struct {
    std::vector<uint8_t> block;
    std::u16string query;
    std::optional<std::u16string> text;
  } cases[] = {
      {Block(u"040904b0", u"4, 3, 2, 1"), kFileVersionQuery, u"4, 3, 2, 1"},
      {Block(u"040904B0", u"4, 3"), kFileVersionQuery, u"4, 3"},  // keys compare without case
      {Block(u"040904b0", u"7"), u"\\StringFileInfo\\040904b0\\CompanyName", u"Corvanta"},
      {Block(u"040904e4", u"4, 3, 2, 1"), kFileVersionQuery, std::nullopt},
      {Block(u"040904b0", u"4, 3, 2, 1"), u"\\StringFileInfo\\040904b0\\ProductName", std::nullopt},
      {Block(u"040904b0", u"4, 3, 2, 1"), u"\\", std::nullopt},
  };
  for (const auto& c : cases) {
    std::u16string text;
    bool found = platform::VerQueryString(c.block, c.query, &text);
    EXPECT_EQ(found, c.text.has_value());
    if (found && c.text) {
      EXPECT_EQ(text, *c.text);
    }
  }
}

TEST(VerQueryStringTest, RefusesMalformedBlocks) {
  std::vector<uint8_t> good = Block(u"040904b0", u"1, 2, 3, 4");
  std::vector<uint8_t> too_long = good;
  too_long[0] = static_cast<uint8_t>(too_long[0] + 4);  // root claims more than there is
  std::vector<uint8_t> zero_length = good;
  zero_length[0] = 0;
  zero_length[1] = 0;
  std::vector<uint8_t> cut = good;
  cut.resize(good.size() / 2);
  std::vector<uint8_t> no_terminator = {10, 0, 0, 0, 1, 0, 'A', 0, 'B', 0};  // key runs to the end
  for (const auto& block : {std::vector<uint8_t>(), too_long, zero_length, cut, no_terminator}) {
    std::u16string text;
    EXPECT_FALSE(platform::VerQueryString(block, kFileVersionQuery, &text));
  }
  // Every cut of a good block is safe.
  for (size_t length = 0; length < good.size(); ++length) {
    std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    std::u16string text;
    platform::VerQueryString(part, kFileVersionQuery, &text);
  }
}

// ---- The device's version calls ----------------------------------------------

class DeviceVersionTest : public testing::DeviceTest {
 protected:
  void Put(const std::string& device_path, const std::string& fixture) {
    std::vector<uint8_t> bytes = ReadFixture(fixture);
    WriteDeviceFile(device_path, std::string(bytes.begin(), bytes.end()));
  }
};

TEST_F(DeviceVersionTest, ReadsTheFileVersionOfDeviceFiles) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    const std::u16string path = platform::NarrowToWide(std::string("\\Windows\\") + c.file);
    Put(std::string("\\Windows\\") + c.file, c.file);
    uint32_t size = platform::GetFileVersionInfoSize(path);
    std::vector<uint8_t> block;
    // Neither has a version resource under ID 1.
    if (c.file == std::string("noversion.dll") || c.file == std::string("id2.dll")) {
      EXPECT_EQ(size, 0u);
      EXPECT_FALSE(platform::GetFileVersionInfo(path, &block));
      continue;
    }
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(platform::GetFileVersionInfo(path, &block));
    EXPECT_EQ(block.size(), size);
    std::u16string text;
    EXPECT_EQ(platform::VerQueryString(block, kFileVersionQuery, &text), c.version.has_value());
    if (c.version) {
      EXPECT_EQ(text, *c.version);
    }
  }
}

TEST_F(DeviceVersionTest, NamesMatchWithoutCase) {
  Put("\\Windows\\App.EXE", "v1234.exe");
  EXPECT_GT(platform::GetFileVersionInfoSize(u"\\WINDOWS\\app.exe"), 0u);
}

TEST_F(DeviceVersionTest, NoVersionForWhatIsNoImage) {
  WriteDeviceFile("\\Windows\\notes.txt", "just text\r\n");
  WriteDeviceFile("\\Windows\\empty.dll", "");
  MakeDeviceDir("\\Windows\\Folder.dll");
  for (const char16_t* path : {u"\\Windows\\notes.txt", u"\\Windows\\empty.dll", u"\\Windows\\Folder.dll",
                               u"\\Windows\\missing.dll", u"\\NoSuchFolder\\x.dll", u"\\..\\..\\etc\\passwd"}) {
    std::vector<uint8_t> block;
    EXPECT_EQ(platform::GetFileVersionInfoSize(path), 0u);
    EXPECT_FALSE(platform::GetFileVersionInfo(path, &block));
  }
}

}  // namespace
}  // namespace tes
