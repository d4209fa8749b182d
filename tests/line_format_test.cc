#include "script/line_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "restore/restore.h"
#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

struct EntryCase {
  std::string line;
  bool accepted;
  std::string key;
  std::string value;
};

class ParseEntryTest : public ::testing::TestWithParam<EntryCase> {
 protected:
  void TearDown() override { ResetProcessState(); }
};

TEST_P(ParseEntryTest, SplitsKeyAndValue) {
  const EntryCase& c = GetParam();
  std::string key = "untouched";
  std::string value = "untouched";
  ASSERT_EQ(ParseEntry(c.line, &key, &value), c.accepted) << c.line;
  if (c.accepted) {
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  } else {
    EXPECT_EQ(key, "untouched");
    EXPECT_EQ(value, "untouched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseEntryTest,
    ::testing::Values(
        EntryCase{"Path = C:\\Windows", true, "Path", "\\Windows"},
        EntryCase{"\"C:\\x\" = 1", true, "C:\\x", "1"},
        EntryCase{"Path = C:Temp", true, "Path", "C:Temp"},
        EntryCase{"Path = \"D:\\Temp\\\"", true, "Path", "\\Temp\\"},
        EntryCase{"Name =", false, "", ""},
        EntryCase{"Name = \"\"", true, "Name", ""},
        EntryCase{"= 5", true, "", "5"},
        EntryCase{"\"a//b\" = x", false, "", ""},
        EntryCase{"Key = \"a//b\"", false, "", ""},
        EntryCase{"Key = value // note", true, "Key", "value"},
        EntryCase{"// note", false, "", ""},
        EntryCase{"; note", false, "", ""},
        EntryCase{"; note = 1", true, "; note", "1"},
        EntryCase{"\"A B\" junk = 5", true, "A B", "5"},
        EntryCase{"\" A \"=x", true, " A ", "x"},
        EntryCase{"\"A B junk = 5", false, "", ""},
        EntryCase{"\"A B\" junk", false, "", ""},
        EntryCase{"Key = a = b", true, "Key", "a = b"},
        EntryCase{"Key = \"quoted\" trailing", true, "Key", "quoted"},
        EntryCase{"Key = \"unclosed", false, "", ""},
        EntryCase{"Key =\t  spaced value  ", true, "Key", "spaced value"},
        EntryCase{"Garbage[COPY]", false, "", ""},
        EntryCase{"no separator here", false, "", ""}));

TEST(RecognizeHeaderTest, MatchesTheSectionTable) {
  struct {
    const char* text;
    std::optional<SectionKind> kind;
  } cases[] = {
      {"[TESSARINE]", 0},       {"[copy]", 12},           {"[COPY]x", 12},
      {"[COPY] files", 12},     {"[HKEY_CURRENT_USER\\x]", 20}, {"[HKEY", 20},
      {"[PERM_PROPERTIES]", 26}, {"[PROPERTIES]", 25},    {"[STRINGS]", 1},
      {"[SYSTEM_STRINGS]", 2},  {"[COP]", std::nullopt},  {"[MYPKG]", std::nullopt},
      {"[", std::nullopt},      {"[TESSARINE", std::nullopt}, {"[[COPY]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecognizeHeader(c.text), c.kind) << c.text;
}

TEST(RecognizeHeaderTest, FirstHeaderAliasIsThePackageSection) {
  Process().first_header_alias = "[PKG]";
  EXPECT_EQ(RecognizeHeader("[PKG]"), 0);
  EXPECT_EQ(RecognizeHeader("[pkg] more"), 0);
  EXPECT_EQ(RecognizeHeader("[PK]"), std::nullopt);
  Process().first_header_alias = "[COPY]";
  EXPECT_EQ(RecognizeHeader("[COPY]"), 0);
  ResetProcessValues();
}

TEST(ContinuationTest, StripsTheBackslashAndJoins) {
  std::string value = "abc \\";
  ASSERT_TRUE(StripContinuation(&value));
  ASSERT_TRUE(AppendContinuation(&value, "  def"));
  EXPECT_EQ(value, "abc def");

  value = "abc\\  ";
  ASSERT_TRUE(StripContinuation(&value));
  ASSERT_TRUE(AppendContinuation(&value, "def"));
  EXPECT_EQ(value, "abcdef");

  value = "abc";
  EXPECT_FALSE(StripContinuation(&value));
  EXPECT_EQ(value, "abc");
  EXPECT_FALSE(AppendContinuation(&value, "   "));
  EXPECT_EQ(value, "abc");

  value = "";
  EXPECT_FALSE(StripContinuation(&value));
}

class ReadScriptLineTest : public testing::DeviceTest {};

TEST_F(ReadScriptLineTest, DeliversLongLinesInBufferSizedPieces) {
  const std::string long_line(300, 'x');
  std::string content = "  [COPY]  \r\n" + long_line + "\r\n\r\nlast\twith";
  content += std::string(1, '\0') + "nul\r\nend";
  WriteDeviceFile("\\s.txt", content);
  platform::Stream* stream = platform::OpenStream("\\s.txt", "r");
  ASSERT_NE(stream, nullptr);
  std::string line;
  std::vector<std::string> lines;
  while (ReadScriptLine(stream, kScriptLineBuffer, &line)) lines.push_back(line);
  platform::CloseStream(stream);
  std::vector<std::string> expected = {"[COPY]", std::string(259, 'x'), std::string(41, 'x'), "",
                                       "last\twith", "end"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace tes
