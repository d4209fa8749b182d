/*
 * Checks the operations that reach outside the script: shortcuts, run files, autorun registration
 * and message boxes. Files are read back byte for byte from the device fixture, while process
 * starts and boxes are read from its event journal, where failed starts appear as well. Paths
 * resolve against the install directory that the fixture sets to \Pkg, which is also where the
 * processing log goes. The operations return 1 for success and 0 for failure, and the last test
 * runs two of them through a script to check their order.
 */
#include "operations/shell_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/interpreter.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

using nlohmann::json;

constexpr char kFirstTool[] = "\\IPSM\\Corvanta\\Hostterm\\CVSetup.exe";
constexpr char kSecondTool[] = "\\Program Files\\Corvanta\\Hostterm\\CVSetup.exe";

// The handheld's shortcut text form: length of the target text, '#', the text.
std::string ShortcutText(const std::string& target) {
  // For \Apps\app.exe the quoted target has 13 + 2 characters, giving 15#"\Apps\app.exe". The
  // quotes belong to the target text and are counted, so callers pass them in.
  return std::to_string(target.size()) + "#" + target;
}

class ShellOpsTest : public testing::DeviceTest {
 protected:
  // The base set-up has to come first because it prepares the device. \Pkg must exist as a folder
  // for the log to be created in it.
  void SetUp() override {
    DeviceTest::SetUp();
    MakeDeviceDir("\\Pkg");
    Process().install_directory = "\\Pkg";
  }

  std::vector<json> EventsOf(const std::string& kind) const {
    std::vector<json> events;
    for (const json& event : Journal()) {
      // at() throws when a field is absent, whereas operator[] on a const json object requires the
      // key to exist.
      if (event.at("event") == kind) events.push_back(event);
    }
    return events;
  }

  // Runs `action` with the processing log open and returns what it logged.
  template <typename Action>
  std::string Logged(Action action) {
    std::string log_path;
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile
    // in a function returning a string. The log is closed before it is read, so the returned text
    // is complete.
    EXPECT_EQ(OpenLog(&log_path), 1);
    action();
    CloseLog();
    return ReadDeviceFile(log_path);
  }
};

// ---- Shortcuts ----------------------------------------------------------------

TEST_F(ShellOpsTest, ShortcutCreatesItsFolderChain) {
  EXPECT_EQ(MakeShortcut("\\Windows\\Programs\\Demo\\Tools\\app.lnk", "\\Apps\\app.exe"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Windows\\Programs\\Demo\\Tools\\app.lnk"),
            ShortcutText("\"\\Apps\\app.exe\""));
}

TEST_F(ShellOpsTest, ShortcutReplacesAnExistingFile) {
  // The old text is longer than the new one, so an overwrite without truncation would leave its
  // tail behind and fail the comparison.
  WriteDeviceFile("\\Windows\\Desktop\\app.lnk", "99#\"\\Somewhere\\else\\entirely\\old.exe\"");
  EXPECT_EQ(MakeShortcut("\\Windows\\Desktop\\app.lnk", "\\Apps\\new.exe"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Windows\\Desktop\\app.lnk"), ShortcutText("\"\\Apps\\new.exe\""));
}

TEST_F(ShellOpsTest, ShortcutTargetWithBlanksIsQuotedWhole) {
  EXPECT_EQ(MakeShortcut("\\Windows\\Desktop\\App.lnk", "\\Program Files\\App\\app.exe"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Windows\\Desktop\\App.lnk"),
            ShortcutText("\"\\Program Files\\App\\app.exe\""));
}

TEST_F(ShellOpsTest, ShortcutPathsAreResolved) {
  EXPECT_EQ(MakeShortcut("C:\\Windows\\Desktop\\a.lnk", ".\\bin\\\\a.exe"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Windows\\Desktop\\a.lnk"), ShortcutText("\"\\Pkg\\bin\\a.exe\""));
}

TEST_F(ShellOpsTest, ShortcutFailsWhenItsFolderCannotBeMade) {
  // A plain file sits where the shortcut needs a folder, so the folder chain cannot be made.
  WriteDeviceFile("\\Windows\\plain.txt", "x");
  EXPECT_EQ(MakeShortcut("\\Windows\\plain.txt\\a.lnk", "\\Apps\\a.exe"), 0);
}

// ---- Run files ------------------------------------------------------------------

struct RunFileCase {
  const char* name;
  // The value is split at its first bar, after leading bars are skipped: "app.exe|-a|-b" gives the
  // lines "app.exe" and "-a|-b". A program without switches still gets an empty second line, but a
  // value without a program gives a single line end. Paths are resolved before the split, which is
  // why the part after the bar loses its doubled backslashes too.
  const char* value;
  const char* content;
};

// WithParamInterface adds GetParam() without a second test base class. The leading :: is needed
// because inside tes the plain name testing finds the project's own namespace.
class RunFileTest : public ShellOpsTest, public ::testing::WithParamInterface<RunFileCase> {};

TEST_P(RunFileTest, WritesTheTwoLines) {
  // An older, longer file is emptied first.
  WriteDeviceFile("\\Windows\\app.run", "an older and much longer run file\r\n\r\n");
  EXPECT_EQ(WriteRunFile("\\Windows\\app.run", GetParam().value), 1);
  EXPECT_EQ(ReadDeviceFile("\\Windows\\app.run"), GetParam().content);
}

const RunFileCase kRunFileCases[] = {
    {"ProgramAndSwitches", "app.exe|-a|-b", "app.exe\r\n-a|-b\r\n"},
    {"ProgramAlone", "app.exe", "app.exe\r\n\r\n"},
    {"Empty", "", "\r\n"},
    {"OnlyTheFirstBarSeparates", "a||b", "a\r\n|b\r\n"},
    {"LeadingBarsAreSkipped", "|x", "x\r\n\r\n"},
    {"OnlyBars", "||", "\r\n"},
    {"TrailingBar", "x|", "x\r\n\r\n"},
    {"ValueIsResolvedAsOnePath", ".\\app.exe|\\\\Share\\\\dir", "\\Pkg\\app.exe\r\n\\Share\\dir\r\n"},
};

// The row's name becomes part of the test name, so it has to be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RunFileTest, ::testing::ValuesIn(kRunFileCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShellOpsTest, RunFileCreatesItsFolderChain) {
  EXPECT_EQ(WriteRunFile(".\\run\\sub\\app.run", "app.exe|-x"), 1);
  EXPECT_EQ(ReadDeviceFile("\\Pkg\\run\\sub\\app.run"), "app.exe\r\n-x\r\n");
}

TEST_F(ShellOpsTest, RunFileFailsWhenItCannotBeOpened) {
  MakeDeviceDir("\\Windows\\app.run");  // a folder of that name
  EXPECT_EQ(WriteRunFile("\\Windows\\app.run", "app.exe"), 0);
}

TEST_F(ShellOpsTest, RunFileThatCannotBeWrittenWholeFailsAndIsRemoved) {
  // The full text "app.exe\r\n-a\r\n" is 13 bytes, so the write breaks off after 4. A partial run
  // file must not stay behind.
  SetDeviceSettings({{"faults", {{"disk_full_after_bytes", 4}}}});
  EXPECT_EQ(WriteRunFile("\\Windows\\app.run", "app.exe|-a"), 0);
  EXPECT_FALSE(DeviceFileExists("\\Windows\\app.run"));
}

// ---- Autorun --------------------------------------------------------------------

struct AutoRunCase {
  const char* name;
  // Bars separate the pieces; a non-empty piece is appended as a blank, a slash and its text, so
  // "|silent||restart|" gives " /silent /restart".
  const char* value;
  const char* switches;  // what follows "/name=Hostterm" in the command line
};

class AutoRunTest : public ShellOpsTest, public ::testing::WithParamInterface<AutoRunCase> {};

TEST_P(AutoRunTest, AppendsEachPieceAsASwitch) {
  // With the first tool present a single start is expected; the fallback tests below cover two.
  WriteDeviceFile(kFirstTool, "MZ");
  EXPECT_EQ(RegisterAutoRun("\\Apps\\term.exe", GetParam().value), 1);
  const std::vector<json> starts = EventsOf("create_process");
  // Has to be an ASSERT, since the lines below index the first element.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("application"), kFirstTool);
  EXPECT_EQ(starts[0].at("command_line"),
            std::string("/AddAutoRunEntry path=\"\\Apps\\term.exe\" /name=Hostterm") +
                GetParam().switches);
  EXPECT_EQ(starts[0].at("started"), true);
}

const AutoRunCase kAutoRunCases[] = {
    {"TwoSwitches", "silent|restart", " /silent /restart"},
    {"EmptyPiecesAreSkipped", "|silent||restart|", " /silent /restart"},
    {"EmptyValue", "", ""},
    {"OnlyBars", "|", ""},
    {"ManyBars", "|||", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, AutoRunTest, ::testing::ValuesIn(kAutoRunCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ShellOpsTest, AutoRunFallsBackToTheSecondSetupTool) {
  WriteDeviceFile(kSecondTool, "MZ");
  const std::string command_line = "/AddAutoRunEntry path=\"\\Apps\\term.exe\" /name=Hostterm /silent";
  const std::string log = Logged([] { EXPECT_EQ(RegisterAutoRun("\\Apps\\term.exe", "silent"), 1); });
  const std::vector<json> starts = EventsOf("create_process");
  // The failed attempt is journaled too, so two events appear, both with the same command line.
  // The log gets a single line, naming the tool that was tried last.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].at("application"), kFirstTool);
  EXPECT_EQ(starts[0].at("command_line"), command_line);
  EXPECT_EQ(starts[0].at("started"), false);
  EXPECT_EQ(starts[1].at("application"), kSecondTool);
  EXPECT_EQ(starts[1].at("command_line"), command_line);
  EXPECT_EQ(starts[1].at("started"), true);
  EXPECT_EQ(log, std::string("Auto Run Path:") + kSecondTool + ", Command Line " + command_line +
                     ", Success\r\n");
}

TEST_F(ShellOpsTest, AutoRunLogsTheFirstToolWhenItStarts) {
  WriteDeviceFile(kFirstTool, "MZ");
  // Both tools are present, so a single event proves that the second is not tried once the first
  // has started.
  WriteDeviceFile(kSecondTool, "MZ");
  const std::string log = Logged([] { EXPECT_EQ(RegisterAutoRun(".\\term.exe", ""), 1); });
  EXPECT_EQ(EventsOf("create_process").size(), 1u);
  EXPECT_EQ(log, std::string("Auto Run Path:") + kFirstTool +
                     ", Command Line /AddAutoRunEntry path=\"\\Pkg\\term.exe\" /name=Hostterm,"
                     " Success\r\n");
}

TEST_F(ShellOpsTest, AutoRunFailsWhenNoSetupToolStarts) {
  // Neither tool exists. The log line names the second tool, the last one tried, and ends in
  // "Failed".
  const std::string log = Logged([] { EXPECT_EQ(RegisterAutoRun("\\Apps\\term.exe", "x"), 0); });
  const std::vector<json> starts = EventsOf("create_process");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].at("started"), false);
  EXPECT_EQ(starts[1].at("started"), false);
  EXPECT_EQ(log, std::string("Auto Run Path:") + kSecondTool +
                     ", Command Line /AddAutoRunEntry path=\"\\Apps\\term.exe\" /name=Hostterm"
                     " /x, Failed\r\n");
}

TEST_F(ShellOpsTest, AutoRunWithoutAnOpenLogStillStarts) {
  WriteDeviceFile(kFirstTool, "MZ");
  EXPECT_EQ(RegisterAutoRun("\\Apps\\term.exe", ""), 1);
  // Logging is skipped when no log is open; it neither creates the file nor changes the result.
  EXPECT_FALSE(DeviceFileExists("\\Pkg\\TesProc.dat"));
}

TEST_F(ShellOpsTest, AutoRunPathWithAQuoteIsRefused) {
  // The quote would end the path's quoted text and pass the rest as switches.
  WriteDeviceFile(kFirstTool, "MZ");
  EXPECT_EQ(RegisterAutoRun("\\Apps\\x\" /remove \"y.exe", ""), 0);
  // The tool exists and could start, so the empty journal shows the refusal comes before any
  // start.
  EXPECT_TRUE(EventsOf("create_process").empty());
}

// ---- Messages -------------------------------------------------------------------

TEST_F(ShellOpsTest, MessageShowsCaptionAndText) {
  EXPECT_EQ(ShowMessage("Attention", "Please dock the device"), 1);
  const std::vector<json> boxes = EventsOf("message_box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].at("caption"), "Attention");
  EXPECT_EQ(boxes[0].at("text"), "Please dock the device");
  EXPECT_EQ(boxes[0].at("style"), 0);
}

TEST_F(ShellOpsTest, MessageTextsAreCutToTheirLimits) {
  // Longer texts are cut and the box is still shown: 1500 characters become 999 and 12000 become
  // 9999.
  EXPECT_EQ(ShowMessage(std::string(1500, 'c'), std::string(12000, 't')), 1);
  const std::vector<json> boxes = EventsOf("message_box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].at("caption"), std::string(999, 'c'));
  EXPECT_EQ(boxes[0].at("text"), std::string(9999, 't'));
}

TEST_F(ShellOpsTest, RunGoesOnAfterTheMessageIsClosed) {
  MakeDeviceDir("\\Pkg\\Restore");
  // Only the second tool exists, so the journal holds the box, a failed start and a successful
  // one. An attempt rescued by the fallback does not add to the failed total.
  WriteDeviceFile(kSecondTool, "MZ");
  WriteDeviceFile("\\Pkg\\Restore\\CvPrdRst.dat",
                  "[TESSARINE]\r\n[MESSAGE]\r\nAttention = Please dock the device\r\n"
                  "[HHP_AUTORUN]\r\n\\Apps\\term.exe = silent\r\n");
  ProcessScript("\\Pkg\\Restore\\CvPrdRst.dat");
  const std::vector<json> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].at("event"), "message_box");
  EXPECT_EQ(journal[0].at("caption"), "Attention");
  EXPECT_EQ(journal[0].at("text"), "Please dock the device");
  EXPECT_EQ(journal[1].at("event"), "create_process");
  EXPECT_EQ(journal[2].at("event"), "create_process");
  EXPECT_EQ(journal[2].at("started"), true);
  EXPECT_EQ(Totals().failed, 0);
}

}  // namespace
}  // namespace tes
