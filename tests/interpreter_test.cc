#include "script/interpreter.h"

#include <gtest/gtest.h>

#include <string>

#include "properties/property_store.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr char kScript[] = "\\Pkg\\Restore\\CvPrdRst.dat";
constexpr char kRunHeader[] = "*** Processing: \\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n";
constexpr char kCompletion[] = "\r\n*** Processing complete ***\r\n";

std::string Record(const std::string& section, const std::string& key, const std::string& value,
                   bool failed = false) {
  return std::string(failed ? " !!! " : "") + "Processing Section: " + section +
         ", Status: " + (failed ? "Failed" : "Complete") + "\r\n   Item: " + key +
         "\r\n   Value: " + value + "\r\n";
}

class InterpreterTest : public testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    MakeDeviceDir("\\Pkg\\Restore");
    Process().install_directory = "\\Pkg";
  }
  std::string RunScript(const std::string& script) {
    WriteDeviceFile(kScript, script);
    ProcessScript(kScript);
    return ReadDeviceFile("\\Pkg\\TesProc.dat");
  }
};

TEST_F(InterpreterTest, RecordsEveryEntryAndTheCompletionLine) {
  const std::string log = RunScript(
      "[TESSARINE]\r\nName = Demo\r\n\r\n[PROPERTIES]\r\nA = 1\r\n  B=\"two words\"  \r\n"
      "[EXECUTE]\r\nExecutable = \\x.exe\r\n[STRINGS]\r\nAPP = \\Apps\r\n"
      "[SYSTEM_STRINGS]\r\nSYSTEM_RegistryFile = \\r.txt\r\n[REGISTER]\r\nCOM32 = \\x.dll\r\n");
  EXPECT_EQ(log, kRunHeader + Record("[TESSARINE]", "Name", "Demo") +
                     Record("[PROPERTIES]", "A", "1") + Record("[PROPERTIES]", "B", "two words") +
                     Record("[STRINGS]", "APP", "\\Apps") +
                     Record("[SYSTEM_STRINGS]", "SYSTEM_RegistryFile", "\\r.txt") +
                     Record("[REGISTER]", "COM32", "\\x.dll") + kCompletion);
  EXPECT_EQ(Totals().entries, 6);
  EXPECT_EQ(Totals().failed, 0);
}

TEST_F(InterpreterTest, HandlesNothingUnlessTheFirstSectionIsThePackage) {
  EXPECT_EQ(RunScript("junk = 1\r\n[COPY]\r\n\\a = \\b\r\n[TESSARINE]\r\nX = 1\r\n"),
            std::string(kRunHeader) + kCompletion);
  // An unrecognised first header leaves the run outside any section.
  EXPECT_EQ(RunScript("[MYPKG]\r\nA = 1\r\n[TESSARINE]\r\nB = 2\r\n"),
            kRunHeader + Record("[TESSARINE]", "B", "2") + kCompletion);
}

TEST_F(InterpreterTest, FirstHeaderAliasEntriesAppearUnderThePackageName) {
  Process().first_header_alias = "[MYPKG]";
  EXPECT_EQ(RunScript("[MYPKG]\r\nA = 1\r\n[mypkg] again\r\nB = 2\r\n"),
            kRunHeader + Record("[TESSARINE]", "A", "1") + Record("[TESSARINE]", "B", "2") +
                kCompletion);
}

TEST_F(InterpreterTest, JoinsContinuationLines) {
  const std::string log = RunScript(
      "[TESSARINE]\r\nA = abc \\\r\n   def\r\nB = x\\\r\ny \\ \r\nz\r\n"
      "C = across\\\r\n[PROPERTIES]\r\nheader = kept\r\nD = \"quoted\\\"\r\nend\r\n"
      "E = dropped\\\r\n");
  EXPECT_EQ(log, kRunHeader + Record("[TESSARINE]", "A", "abc def") +
                     Record("[TESSARINE]", "B", "xy z") +
                     Record("[PROPERTIES]", "C", "acrossheader = kept") +
                     Record("[PROPERTIES]", "D", "quotedend") + kCompletion);
}

TEST_F(InterpreterTest, ReadsALongLineInTwoPieces) {
  const std::string value(300 - 4, 'v');
  const std::string log = RunScript("[TESSARINE]\r\nK = " + value + "\r\nL = 1\r\n");
  EXPECT_EQ(log, kRunHeader + Record("[TESSARINE]", "K", value.substr(0, 255)) +
                     Record("[TESSARINE]", "L", "1") + kCompletion);
}

TEST_F(InterpreterTest, AFailedEntryMarksTheRecordAndArchivesTheLog) {
  const std::string script =
      "[TESSARINE]\r\n[CREATEDIR]\r\nDir = \\Missing\\Child\r\nDir = \\Made\r\n";
  WriteDeviceFile(kScript, script);
  ProcessScript(kScript);
  EXPECT_FALSE(DeviceFileExists("\\Pkg\\TesProc.dat"));
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\Restore\\err\\CvPrdRst.dat.err"),
            kRunHeader + Record("[CREATEDIR]", "Dir", "\\Missing\\Child", true) +
                Record("[CREATEDIR]", "Dir", "\\Made"));
  EXPECT_EQ(Totals().failed, 1);

  // A second failure of the same script cannot move its log: it stays put.
  ProcessScript(kScript);
  EXPECT_TRUE(DeviceFileExists("\\Pkg\\TesProc.dat"));
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\TesProc.dat"),
            kRunHeader + Record("[CREATEDIR]", "Dir", "\\Missing\\Child", true) +
                Record("[CREATEDIR]", "Dir", "\\Made", true));
}

TEST_F(InterpreterTest, AScriptThatCannotBeOpenedLeavesOnlyTheOpenFailureLine) {
  ProcessScript("\\Pkg\\Restore\\Missing.dat");
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\TesProc.dat"),
            "Cannot process \\Pkg\\Restore\\Missing.dat: open failed.\r\n");
}

TEST_F(InterpreterTest, RunsWithoutALogWhenTheInstallDirectoryIsMissing) {
  Process().install_directory = "\\Nowhere";
  WriteDeviceFile(kScript, "[TESSARINE]\r\n[CREATEDIR]\r\nDir = \\Made\r\n");
  ProcessScript(kScript);
  EXPECT_TRUE(DeviceFileExists("\\Made"));
  EXPECT_FALSE(DeviceFileExists("\\Nowhere"));
  EXPECT_EQ(Totals().entries, 1);
}

TEST_F(InterpreterTest, FilteredRunHandlesOnlyTheFirstSectionOfItsKind) {
  // "[STRINGS]" is not read in a filtered run; the section ends at the next
  // header, recognised or not.
  const std::string scripts[] = {
      "[STRINGS]\r\nN = 1\r\n[PROPERTIES]\r\nA = $N$\r\n[PROPERTIES]\r\nB = 2\r\n",
      "[STRINGS]\r\nN = 1\r\n[PROPERTIES]\r\nA = $N$\r\n[OTHER]\r\n[PROPERTIES]\r\nB = 2\r\n",
  };
  for (const std::string& script : scripts) {
    WriteDeviceFile(kScript, script);
    ProcessScriptKind(kScript, 25);
    EXPECT_EQ(ReadDeviceFile("\\Pkg\\TesProc.dat"),
              kRunHeader + Record("[PROPERTIES]", "A", "$N$") + kCompletion)
        << script;
    EXPECT_EQ(Process().section_filter, kNoSectionFilter);
  }
}

TEST_F(InterpreterTest, AFailedLogGoesIntoTheErrFolderBesideTheScript) {
  struct Case {
    std::string script;
    std::string target;
  } cases[] = {
      {"\\Pkg\\Restore\\CvPrdRst.dat", "\\Pkg\\Restore\\err\\CvPrdRst.dat.err"},
      {"\\Pkg/Other/s.dat", "\\Pkg\\Other\\err\\s.dat.err"},
      // Without a separator: "err\" and the path, no suffix; taken from the root.
      {"CvPrdRst.dat", "\\err\\CvPrdRst.dat"},
  };
  MakeDeviceDir("\\err");
  for (const Case& c : cases) {
    WriteDeviceFile("\\Pkg\\TesProc.dat", c.script);
    EXPECT_EQ(ArchiveFailedLog("\\Pkg\\TesProc.dat", c.script), 1) << c.script;
    EXPECT_EQ(ReadDeviceFile(c.target), c.script);
  }
  // The move never replaces an earlier log.
  WriteDeviceFile("\\Pkg\\TesProc.dat", "second");
  EXPECT_EQ(ArchiveFailedLog("\\Pkg\\TesProc.dat", "CvPrdRst.dat"), 0);
  EXPECT_EQ(ReadDeviceFile("\\err\\CvPrdRst.dat"), "CvPrdRst.dat");
}

TEST_F(InterpreterTest, RegistryHeadersMoveTheRootKey) {
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
                  "[HKEY_LOCAL_MACHINE]\r\n");
  ProcessScript(kScript);
  EXPECT_EQ(GetRootKey(), "Software\\Demo");
  WriteDeviceFile(kScript, "[TESSARINE]\r\n[HKEY_LOCAL_MACHINE\\Other\r\n");
  ProcessScript(kScript);
  EXPECT_EQ(GetRootKey(), "Software\\Demo");
}

TEST_F(InterpreterTest, SurvivesGarbage) {
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  WriteDeviceFile(kScript, "[TESSARINE]\r\n" + garbage + "\"[=\\\r\n[\r\n=\r\n\"\r\n" + garbage);
  ProcessScript(kScript);
  EXPECT_TRUE(DeviceFileExists("\\Pkg\\TesProc.dat") ||
              DeviceFileExists("\\Pkg\\Restore\\err\\CvPrdRst.dat.err"));
}

}  // namespace
}  // namespace tes
