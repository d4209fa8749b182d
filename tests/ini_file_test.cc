#include "operations/ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr char kIni[] = "\\Windows\\app.ini";
constexpr char kBackup[] = "\\Windows\\app.ini.bak";

struct EditCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const char* request;
  int result;
  std::string after;
};

class IniFileTest : public testing::DeviceTest {
 protected:
  // The file's content after one edit; "<none>" when there is no file.
  std::string Content() const {
    return DeviceFileExists(kIni) ? ReadDeviceFile(kIni) : std::string("<none>");
  }
};

class IniEditTest : public IniFileTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(IniEditTest, EditsTheFileByteForByte) {
  const EditCase& c = GetParam();
  if (c.before) WriteDeviceFile(kIni, *c.before);
  EXPECT_EQ(EditIniFile(kIni, c.request), c.result);
  EXPECT_EQ(Content(), c.after);
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

using namespace std::string_literals;

const EditCase kEditCases[] = {
    {"MissingFileGetsTheSectionBlock", std::nullopt, "Net,Port,5", 1,
     "\r\n[Net]\r\nPort=5\r\n\r\n"},
    {"MissingKeyBecomesTheSectionsFirstLine", "[Net]\r\nHost=a\r\n", "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nHost=a\r\n"},
    {"ExistingKeyIsReplaced", "[Net]\r\nHost=a\r\n", "Net,Host,b", 1, "[Net]\r\nHost=b\r\n"},
    {"KeyMatchesTheLinesBeginningOnly", "[Net]\r\nPortSpeed=2\r\nPort=1\r\n", "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nPort=1\r\n"},
    {"SectionIsCaseSensitive", "[Net]\r\nHost=a\r\n", "net,Port,5", 1,
     "\r\n[net]\r\nPort=5\r\n\r\n[Net]\r\nHost=a\r\n"},
    {"KeyIsCaseSensitive", "[Net]\r\nport=1\r\n", "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nport=1\r\n"},
    {"KeyIsSearchedInItsSectionOnly", "[Net]\r\nA=1\r\n[Other]\r\nPort=9\r\n", "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nA=1\r\n[Other]\r\nPort=9\r\n"},
    {"NewSectionStandsBeforeTheAnchorLine", "; top\r\n[Old]\r\nA=1\r\n", "Net,Port,5~[Old]", 1,
     "; top\r\n\r\n[Net]\r\nPort=5\r\n\r\n[Old]\r\nA=1\r\n"},
    {"FirstLineIsNeverAnAnchor", "[Old]\r\nA=1\r\n", "Net,Port,5~[Old]", 1,
     "\r\n[Net]\r\nPort=5\r\n\r\n[Old]\r\nA=1\r\n"},
    {"MissingAnchorMeansTheStart", "A=1\r\n", "Net,Port,5~[Old]", 1,
     "\r\n[Net]\r\nPort=5\r\n\r\nA=1\r\n"},
    {"AnchorIsIgnoredWhenTheSectionExists", "[Net]\r\nA=1\r\n[Old]\r\n", "Net,Port,5~[Old]", 1,
     "[Net]\r\nPort=5\r\nA=1\r\n[Old]\r\n"},
    {"FreeLineIsInsertedWhenAbsent", "[X]\r\nA=1\r\n", ",,DEVICE=1", 1,
     "DEVICE=1\r\n[X]\r\nA=1\r\n"},
    {"FreeLineAlreadyPresentIsLeftAlone", "[X]\r\nXDEVICE=10\r\n", ",,DEVICE=1", 1,
     "[X]\r\nXDEVICE=10\r\n"},
    {"FreeLineGoesBeforeTheAnchor", "A=1\r\nB=2\r\n", ",,C=3~B=", 1, "A=1\r\nC=3\r\nB=2\r\n"},
    {"KeyWithoutSectionIsInsertedAtTheStart", "[Net]\r\nPort=1\r\n", ",Port,5", 1,
     "Port=5\r\n[Net]\r\nPort=1\r\n"},
    {"EmptyKeyAddsTheTextUnderTheHeader", "[Net]\r\nHost=a\r\n", "Net,,free", 1,
     "[Net]\r\nfree\r\nHost=a\r\n"},
    {"HeaderLineRestIsReplaced", "[Net] ; comment\r\nHost=a\r\n", "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nHost=a\r\n"},
    {"HeaderInsideACommentCounts", "; see [Net]\r\n[Net]\r\nA=1\r\n", "Net,A,2", 1,
     "; see [Net]\r\nA=2\r\n[Net]\r\nA=1\r\n"},
    {"HeaderOnTheLastLineWithoutLineEnd", "[Net]", "Net,Port,5", 1, "[Net]\r\nPort=5\r\n"},
    {"KeyLineOnTheLastLineWithoutLineEnd", "[Net]\r\nHost=a", "Net,Host,b", 1,
     "[Net]\r\nHost=b\r\n"},
    {"CommasAfterTheSecondBelongToTheText", "[Net]\r\n", "Net,Hosts,a,b", 1,
     "[Net]\r\nHosts=a,b\r\n"},
    {"BlanksAreKept", "[Net]\r\n", " Net , Port , 5 ", 1,
     "\r\n[ Net ]\r\n Port = 5 \r\n\r\n[Net]\r\n"},
    {"LeadingTildesAreSkipped", "[Net]\r\n", "Net,Port,~~5", 1, "[Net]\r\nPort=5\r\n"},
    {"SecondPieceIsTheAnchorAndTheRestIgnored", "a\r\nx=1\r\ny\r\n", "Net,Port,5~x~y", 1,
     "a\r\n\r\n[Net]\r\nPort=5\r\n\r\nx=1\r\ny\r\n"},
    {"OneCommaFails", "[Net]\r\nHost=a\r\n", "Net,Port", 0, "[Net]\r\nHost=a\r\n"},
    {"NothingAfterTheSecondCommaFails", "[Net]\r\nHost=a\r\n", "Net,Port,", 0,
     "[Net]\r\nHost=a\r\n"},
    {"OnlyTildesFail", "[Net]\r\nHost=a\r\n", "Net,Port,~~", 0, "[Net]\r\nHost=a\r\n"},
    {"EmptyRequestFails", "[Net]\r\nHost=a\r\n", "", 0, "[Net]\r\nHost=a\r\n"},
    {"FailedRequestDoesNotCreateTheFile", std::nullopt, "Net,Port", 0, "<none>"},
    // Lines that end in LF alone are lines too, and no byte the edit does
    // not replace is lost.
    {"LfOnlyKeyLineIsReplaced", "[Net]\nHost=a\nPort=1\n[Other]\nB=2\n", "Net,Port,5", 1,
     "[Net]\nHost=a\nPort=5\r\n[Other]\nB=2\n"},
    {"LfOnlyKeyIsAddedUnderTheHeader", "[Net]\nHost=a\n[Other]\nMode=1\n", "Net,Mode,x", 1,
     "[Net]\r\nMode=x\r\nHost=a\n[Other]\nMode=1\n"},
    {"LfOnlyAnchorLine", "[Net]\nA=1\n[Other]\nB=2\n", "New,K,v~[Other]", 1,
     "[Net]\nA=1\n\r\n[New]\r\nK=v\r\n\r\n[Other]\nB=2\n"},
    {"MixedLineEnds", "[Net]\r\nA=1\nB=2\r\n", "Net,B,3", 1, "[Net]\r\nA=1\nB=3\r\n"},
    // Lines that end in CR alone, likewise.
    {"CrOnlyKeyLineIsReplaced", "[Net]\rHost=a\rPort=1\r[Other]\rB=2\r", "Net,Port,5", 1,
     "[Net]\rHost=a\rPort=5\r\n[Other]\rB=2\r"},
    {"CrOnlyKeyIsAddedUnderTheHeader", "[Net]\rHost=a\r[Other]\rMode=1\r", "Net,Mode,x", 1,
     "[Net]\r\nMode=x\r\nHost=a\r[Other]\rMode=1\r"},
    {"CrOnlyAnchorLine", "[Net]\rA=1\r[Other]\rB=2\r", "New,K,v~[Other]", 1,
     "[Net]\rA=1\r\r\n[New]\r\nK=v\r\n\r\n[Other]\rB=2\r"},
    {"CrOnlyHeaderAsTheLastLine", "A=1\r[Net]\r", "Net,Port,5", 1, "A=1\r[Net]\r\nPort=5\r\n"},
    {"AllThreeLineEnds", "[Net]\rA=1\nB=2\r\nC=3\r", "Net,C,4", 1,
     "[Net]\rA=1\nB=2\r\nC=4\r\n"},
    {"BytesAfterANulAreKept", "[Net]\r\nA=\0x\r\n"s, "Net,Port,5", 1,
     "[Net]\r\nPort=5\r\nA=\0x\r\n"s},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniEditTest, ::testing::ValuesIn(kEditCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(IniFileTest, AKeyWithoutSectionIsInsertedOnEveryRun) {
  WriteDeviceFile(kIni, "[Net]\r\n");
  EXPECT_EQ(EditIniFile(kIni, ",Port,5"), 1);
  EXPECT_EQ(EditIniFile(kIni, ",Port,5"), 1);
  EXPECT_EQ(Content(), "Port=5\r\nPort=5\r\n[Net]\r\n");
}

TEST_F(IniFileTest, PresentFreeLineWritesNothing) {
  WriteDeviceFile(kIni, "A=1\r\nDEVICE=1\r\n");
  // Any write of the device fails from here on: a backup or a rewrite would
  // make the edit fail.
  SetDeviceSettings({{"faults", {{"disk_full_after_bytes", 0}}}});
  EXPECT_EQ(EditIniFile(kIni, ",,DEVICE=1"), 1);
  EXPECT_EQ(Content(), "A=1\r\nDEVICE=1\r\n");
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

TEST_F(IniFileTest, ResolvesTheKeyAgainstTheInstallDirectory) {
  MakeDeviceDir("\\Pkg");
  Process().install_directory = "\\Pkg";
  EXPECT_EQ(EditIniFile(".\\app.ini", "Net,Port,5"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\app.ini"), "\r\n[Net]\r\nPort=5\r\n\r\n");
}

TEST_F(IniFileTest, FileInAMissingFolderFails) {
  EXPECT_EQ(EditIniFile("\\NoSuchDir\\app.ini", "Net,Port,5"), 0);
  EXPECT_FALSE(DeviceFileExists("\\NoSuchDir"));
}

TEST_F(IniFileTest, FailedWriteRestoresTheOldContent) {
  const std::string old = "[Net]\r\nHost=a\r\n";
  WriteDeviceFile(kIni, old);
  // Room for the backup copy, not for the longer new text.
  SetDeviceSettings({{"faults", {{"disk_full_after_bytes", old.size() + 5}}}});
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 0);
  EXPECT_EQ(Content(), old);
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

TEST_F(IniFileTest, ReadOnlyFileIsLeftAsItWas) {
  WriteDeviceFile(kIni, "[Net]\r\n");
  ASSERT_TRUE(platform::SetFileAttributes(u"\\Windows\\app.ini", platform::kAttributeReadOnly));
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 0);
  EXPECT_EQ(Content(), "[Net]\r\n");
}

TEST_F(IniFileTest, BackupThatCannotBeMadeLeavesTheFileUntouched) {
  WriteDeviceFile(kIni, "[Net]\r\n");
  WriteDeviceFile(kBackup, "older\r\n");
  ASSERT_TRUE(platform::SetFileAttributes(u"\\Windows\\app.ini.bak",
                                          platform::kAttributeReadOnly));
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 0);
  EXPECT_EQ(Content(), "[Net]\r\n");
  EXPECT_EQ(ReadDeviceFile(kBackup), "older\r\n");
}

TEST_F(IniFileTest, OverwriteOffWithAnOlderBackupStillEditsAndNeverRestoresIt) {
  // With the overwrite switch off the backup copy keeps the older ".bak"; the
  // edit goes on, and a failed write must bring back the file, not the older text.
  WriteDeviceFile(kIni, "[Net]\r\n");
  WriteDeviceFile(kBackup, "older\r\n");
  Process().overwrite = false;
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 1);
  EXPECT_EQ(Content(), "[Net]\r\nPort=5\r\n");
  EXPECT_FALSE(DeviceFileExists(kBackup));

  const std::string old = "[Net]\r\n";
  WriteDeviceFile(kIni, old);
  WriteDeviceFile(kBackup, "older\r\n");
  // Room for bringing the backup up to date, not for the new text.
  SetDeviceSettings({{"faults", {{"disk_full_after_bytes", old.size() + 3}}}});
  Process().overwrite = false;
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 0);
  EXPECT_EQ(Content(), old);
}

TEST_F(IniFileTest, OverwriteOffWithoutABackupStillEdits) {
  WriteDeviceFile(kIni, "[Net]\r\n");
  Process().overwrite = false;
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 1);
  EXPECT_EQ(Content(), "[Net]\r\nPort=5\r\n");
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

TEST_F(IniFileTest, StaleBackupIsReplacedAndRemovedWhenOverwriteIsOn) {
  WriteDeviceFile(kIni, "[Net]\r\n");
  WriteDeviceFile(kBackup, "older\r\n");
  EXPECT_EQ(EditIniFile(kIni, "Net,Port,5"), 1);
  EXPECT_EQ(Content(), "[Net]\r\nPort=5\r\n");
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

TEST_F(IniFileTest, ReadWholeFileCreatesAMissingFile) {
  std::string data = "junk";
  EXPECT_TRUE(ReadWholeFile("\\Windows\\new.ini", &data));
  EXPECT_EQ(data, "");
  EXPECT_TRUE(DeviceFileExists("\\Windows\\new.ini"));
  WriteDeviceFile("\\Windows\\new.ini", "a\r\nb\n\0c"s);
  EXPECT_TRUE(ReadWholeFile("\\Windows\\new.ini", &data));
  EXPECT_EQ(data, "a\r\nb\n\0c"s);
  EXPECT_FALSE(ReadWholeFile("\\NoSuchDir\\x.ini", &data));
}

TEST_F(IniFileTest, WriteFileWithBackupReplacesTheContent) {
  WriteDeviceFile(kIni, "old");
  EXPECT_EQ(WriteFileWithBackup(kIni, "new\r\n"), 1);
  EXPECT_EQ(Content(), "new\r\n");
  EXPECT_FALSE(DeviceFileExists(kBackup));
}

TEST_F(IniFileTest, OverlongPathFails) {
  const std::string path = "\\Windows\\" + std::string(251, 'a');  // 260 characters
  EXPECT_EQ(EditIniFile(path, "Net,Port,5"), 0);
  // The file name fits, the backup name would not.
  const std::string fits = "\\Windows\\" + std::string(247, 'a');  // 256 characters
  EXPECT_EQ(EditIniFile(fits, "Net,Port,5"), 0);
  EXPECT_FALSE(DeviceFileExists(fits));
}

}  // namespace
}  // namespace tes
