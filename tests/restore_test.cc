/*
 * Runs the restore sequence on a device fixture and compares what it leaves behind with exact
 * expected text. The sequence hands its findings on through process-wide state: a pre-scan takes
 * the first header, a registry file and a root key from the script, the registry file is merged,
 * the root key then has to open, and the script is processed and scanned for a program to launch.
 * Outcomes are read from the processing log, the event journal, the host's sleep counter and
 * LastRestore(). That state outlives a run, so it is reset before each one, and tests that call a
 * scan directly reset it themselves.
 */
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host/device.h"
#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/interpreter.h"
#include "script/process_values.h"
#include "script/substitution.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

// The program path fixes the other locations: the script lies in the same folder, and the install
// directory is one folder further up, here \Storage Card\Pkg.
constexpr char kProgram[] = "\\Storage Card\\Pkg\\Restore\\tesrst.exe";
constexpr char kScript[] = "\\Storage Card\\Pkg\\Restore\\CvPrdRst.dat";

class RestoreTest : public testing::DeviceTest {
 protected:
  // Runs the whole restore as the program at `program`.
  void Restore(const std::string& program = kProgram) {
    // The program path and the cleared process state have to be in place before RestoreMain runs,
    // since it takes no arguments and would otherwise see the alias, root key or install directory
    // of an earlier run.
    Reattach(program);
    ResetProcessState();
    RestoreMain();
  }
  // Returns copies in journal order, and an empty vector when no event has that name, so a test
  // can count events before and after a run.
  std::vector<nlohmann::json> Events(const std::string& name) const {
    std::vector<nlohmann::json> found;
    for (const auto& event : Journal()) {
      if (event["event"] == name) found.push_back(event);
    }
    return found;
  }
};

TEST_F(RestoreTest, RunsTheScriptBesideTheProgramWithTheFolderAboveAsInstallDirectory) {
  // The log goes to the install directory, not beside the script. It holds an opening line, a
  // blank line, one three-line record per processed entry, and a blank line before the completion
  // line.
  WriteDeviceFile(kScript, "[TESSARINE]\r\nName = Demo\r\n");
  Restore();
  EXPECT_EQ(Process().install_directory, "\\Storage Card\\Pkg");
  EXPECT_EQ(ReadDeviceFile("\\Storage Card\\Pkg\\TesProc.dat"),
            "*** Processing: \\Storage Card\\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n"
            "Processing Section: [TESSARINE], Status: Complete\r\n   Item: Name\r\n"
            "   Value: Demo\r\n\r\n*** Processing complete ***\r\n");
}

TEST_F(RestoreTest, AProgramInATopFolderOrTheRootUsesTheRoot) {
  for (const std::string program : {"\\Restore\\tesrst.exe", "\\tesrst.exe"}) {
    // For \Restore\tesrst.exe this gives \Restore; for \tesrst.exe the last backslash is at 0 and
    // the folder is empty, which puts the script at \CvPrdRst.dat. In both cases the install
    // directory is the empty string, so the log lands in the root.
    const std::string folder = program.substr(0, program.rfind('\\'));
    WriteDeviceFile(folder + "\\CvPrdRst.dat", "[TESSARINE]\r\nA = 1\r\n");
    Restore(program);
    EXPECT_EQ(Process().install_directory, "") << program;
    EXPECT_EQ(LastRestore().script_path, folder + "\\CvPrdRst.dat");
    EXPECT_TRUE(DeviceFileExists("\\TesProc.dat")) << program;
  }
}

TEST_F(RestoreTest, MissingScriptLeavesNoLog) {
  // The folder exists, so the script itself is the one thing absent. The run ends before a log is
  // opened and does not count as full.
  MakeDeviceDir("\\Storage Card\\Pkg\\Restore");
  Restore();
  EXPECT_FALSE(DeviceFileExists("\\Storage Card\\Pkg\\TesProc.dat"));
  EXPECT_FALSE(LastRestore().full_run);
}

TEST_F(RestoreTest, PreScanTakesAliasRegistryFileAndRootKey) {
  // A row gives a script and the three values the pre-scan must store. The alias is cut after the
  // first ']', so "[TESSARINE] x" yields "[TESSARINE]". Later registry files and root keys replace
  // earlier ones, and a relative path such as .\two.txt is stored unresolved. A bare
  // "[HKEY_LOCAL_MACHINE]" or a first header without ']' keeps the [REGFILE] entry after it from
  // being taken.
  struct Case {
    std::string script;
    std::string alias;
    std::string registry_file;
    std::string root_key;
  } cases[] = {
      {"[MYPKG]\r\n[SYSTEM_STRINGS]\r\nSYSTEM_RegistryFile = \\a.txt\r\n"
       "SYSTEM_RegistryPath = Software\\Mine\r\n",
       "[MYPKG]", "\\a.txt", "Software\\Mine"},
      {"[TESSARINE] x\r\n[REGFILE]\r\nFile = \\one.txt\r\n[REGFILE]\r\nOther = .\\two.txt\r\n",
       "[TESSARINE]", ".\\two.txt", std::string(kDefaultRootKey)},
      {"[HKEY_LOCAL_MACHINE\\Software\\First]\r\n[HKEY_LOCAL_MACHINE\\Software\\Second]\r\n",
       "[HKEY_LOCAL_MACHINE\\Software\\First]", "", "Software\\Second"},
      {"[TESSARINE]\r\n[HKEY_LOCAL_MACHINE]\r\n[REGFILE]\r\nFile = \\late.txt\r\n",
       "[TESSARINE]", "", std::string(kDefaultRootKey)},
      {"[NOCLOSE\r\n[REGFILE]\r\nFile = \\x.txt\r\n", "", "", std::string(kDefaultRootKey)},
      // A first header longer than 35 characters is kept whole as the alias.
      {"[A_PACKAGE_HEADER_OF_FORTY_CHARACTERS_]\r\n", "[A_PACKAGE_HEADER_OF_FORTY_CHARACTERS_]", "",
       std::string(kDefaultRootKey)},
      // Names of "[STRINGS]" expand in later values of the walk only; entries
      // of an unrecognised section are not taken.
      {"[TESSARINE]\r\n[REGFILE]\r\nFile = $DIR$\\early.txt\r\n[STRINGS]\r\nDIR = \\Card\r\n"
       "[REGFILE]\r\nFile = $DIR$\\reg.txt\r\n[UNKNOWN]\r\nFile = \\unknown.txt\r\n",
       "[TESSARINE]", "\\Card\\reg.txt", std::string(kDefaultRootKey)},
  };
  for (const Case& c : cases) {
    // Values that a script does not set keep their start values, so without the reset a row would
    // see the registry file or root key of the row before.
    ResetProcessState();
    WriteDeviceFile(kScript, c.script);
    PreScan(kScript);
    EXPECT_EQ(Process().first_header_alias, c.alias) << c.script;
    EXPECT_EQ(Process().registry_file_path, c.registry_file) << c.script;
    EXPECT_EQ(GetRootKey(), c.root_key) << c.script;
    // The last row defines DIR and uses it during the walk, yet the shared string table has to be
    // empty afterwards, or the real run would start with names already defined.
    EXPECT_TRUE(StringTable().entries.empty()) << c.script;
  }
}

TEST_F(RestoreTest, FirstHeaderCopyMakesEveryCopySectionThePackage) {
  // The source file exists, so the absent copies below show that the entries were not treated as
  // copies, rather than that a copy failed.
  WriteDeviceFile("\\Storage Card\\Pkg\\src.txt", "data");
  WriteDeviceFile(kScript,
                  "[COPY]\r\n.\\src.txt = \\dst1.txt\r\n[PROPERTIES]\r\nP = 1\r\n"
                  "[COPY]\r\n.\\src.txt = \\dst2.txt\r\n");
  Restore();
  // With "[COPY]" as the alias, both copy sections are processed as [TESSARINE], and their source
  // and target become item and value in the log. The [PROPERTIES] section between them keeps its
  // own meaning.
  EXPECT_FALSE(DeviceFileExists("\\dst1.txt"));
  EXPECT_FALSE(DeviceFileExists("\\dst2.txt"));
  EXPECT_EQ(ReadDeviceFile("\\Storage Card\\Pkg\\TesProc.dat"),
            "*** Processing: \\Storage Card\\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n"
            "Processing Section: [TESSARINE], Status: Complete\r\n   Item: .\\src.txt\r\n"
            "   Value: \\dst1.txt\r\n"
            "Processing Section: [PROPERTIES], Status: Complete\r\n   Item: P\r\n   Value: 1\r\n"
            "Processing Section: [TESSARINE], Status: Complete\r\n   Item: .\\src.txt\r\n"
            "   Value: \\dst2.txt\r\n\r\n*** Processing complete ***\r\n");
}

TEST_F(RestoreTest, NoMergeWhenTheRegistryFileIsMissing) {
  // The script names a registry file that is never written, and the run still has to go through to
  // its end.
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[SYSTEM_STRINGS]\r\nSYSTEM_RegistryFile = \\Storage Card\\reg.txt\r\n");
  Restore();
  EXPECT_TRUE(LastRestore().full_run);
}

TEST_F(RestoreTest, StopsWhenTheRootKeyDoesNotOpenAfterTheMerge) {
  // Before the script's own run sets the install directory, its start value is \Tessarine. The
  // folder has to exist for the log of the registry-file run, which is checked at the end.
  MakeDeviceDir("\\Tessarine");
  WriteDeviceFile("\\Storage Card\\reg.txt", "[PROPERTIES]\r\nA = 1\r\n");
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[REGFILE]\r\nFile = \\Storage Card\\reg.txt\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\NotThere]\r\n[EXECUTE]\r\n"
                  "Executable = \\Windows\\app.exe\r\n");
  // The executable and the Welcome shortcut are both present, so the missing launch and the zero
  // sleep time prove that the sequence stopped before those phases, not that they had nothing to
  // do.
  WriteDeviceFile("\\Windows\\app.exe", "MZ");
  WriteDeviceFile("\\Windows\\Startup\\Welcome.lnk", "x");
  Restore();
  EXPECT_FALSE(LastRestore().full_run);
  EXPECT_FALSE(DeviceFileExists("\\Storage Card\\Pkg\\TesProc.dat"));
  EXPECT_EQ(platform::host::SleptMilliseconds(), 0u);
  EXPECT_TRUE(Events("shell_execute").empty());
  // The registry-file run logged into the start-value install directory.
  EXPECT_EQ(ReadDeviceFile("\\Tessarine\\TesProc.dat"),
            "*** Processing: \\Storage Card\\reg.txt ***\r\n\r\n\r\n*** Processing complete ***\r\n");
}

TEST_F(RestoreTest, GoesOnWhenTheRootKeyOpensAfterTheMerge) {
  // Creating the key beforehand is what differs from the previous test: the same kind of script
  // now finds its root key after the merge. The handle is closed again because only the key's
  // existence matters.
  platform::RegKey key = 0;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::kHkeyLocalMachine, u"Software\\There",
                                     platform::kKeyAllAccess, &key), 0);
  platform::RegCloseKey(key);
  WriteDeviceFile("\\Storage Card\\reg.txt", "[PROPERTIES]\r\nA = 1\r\n");
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[REGFILE]\r\nFile = \\Storage Card\\reg.txt\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\There]\r\n");
  Restore();
  EXPECT_TRUE(LastRestore().full_run);
}

TEST_F(RestoreTest, WaitsForTheWelcomeToFinish) {
  // The simulated welcome ends after 600 ms of device time, so the run must have slept at least
  // that long in total. Removal of the startup shortcut is checked as well.
  SetDeviceSettings({{"welcome_finishes_after_ms", 600}});
  WriteDeviceFile("\\Windows\\Startup\\Welcome.lnk", "x");
  WriteDeviceFile(kScript, "[TESSARINE]\r\nA = 1\r\n");
  Restore();
  EXPECT_TRUE(LastRestore().full_run);
  EXPECT_GE(platform::host::SleptMilliseconds(), 600u);
  EXPECT_FALSE(DeviceFileExists("\\Windows\\Startup\\Welcome.lnk"));
}

TEST_F(RestoreTest, LaunchesTheExecutableThroughTheShell) {
  WriteDeviceFile("\\Storage Card\\Pkg\\App\\run.exe", "MZ");
  WriteDeviceFile("\\top.exe", "MZ");
  // One row is the [EXECUTE] section's entries and the launch they must cause. The start directory
  // is the resolved program path without its last part: \Storage Card\Pkg\App\run.exe starts in
  // \Storage Card\Pkg\App.
  struct Case {
    std::string execute;
    std::string file;
    std::string parameters;
    std::string directory;
  } cases[] = {{"Executable = .\\App\\run.exe\r\nCommandLine = /x\r\n",
                "\\Storage Card\\Pkg\\App\\run.exe", "/x", "\\Storage Card\\Pkg\\App"},
               {"Executable = .\\App\\run.exe\r\n", "\\Storage Card\\Pkg\\App\\run.exe", "",
                "\\Storage Card\\Pkg\\App"},
               // A program in the root has no folder to start in.
               {"Executable = \\top.exe\r\n", "\\top.exe", "", ""}};
  for (const Case& c : cases) {
    // "[MYPKG]" is no built-in header; as the first header it becomes the alias and so stands for
    // the package header that a launch requires.
    WriteDeviceFile(kScript, "[MYPKG]\r\nA = 1\r\n[EXECUTE]\r\n" + c.execute);
    // The journal keeps growing over the rows, so the check is for one more event than before, and
    // the last one belongs to this run.
    const size_t before = Events("shell_execute").size();
    Restore();
    const auto events = Events("shell_execute");
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back();
    EXPECT_EQ(event["verb"], "Open");
    EXPECT_EQ(event["file"], c.file);
    EXPECT_EQ(event["parameters"], c.parameters);
    EXPECT_EQ(event["directory"], c.directory);
    EXPECT_EQ(event["show"], 1);
    EXPECT_EQ(event["accepted"], true);
    EXPECT_EQ(LastRestore().launched_program, c.file);
  }
}

TEST_F(RestoreTest, LaunchesNothingWithoutExecutableOrPackageHeader) {
  // The first script names a program that does not exist, the second has no Executable entry.
  const std::string scripts[] = {
      "[TESSARINE]\r\n[EXECUTE]\r\nExecutable = .\\App\\missing.exe\r\n",
      "[COPY]\r\n[EXECUTE]\r\nOther = 1\r\n",
  };
  WriteDeviceFile("\\Storage Card\\Pkg\\App\\run.exe", "MZ");
  for (const std::string& script : scripts) {
    WriteDeviceFile(kScript, script);
    Restore();
    EXPECT_TRUE(Events("shell_execute").empty()) << script;
  }
  // A package header that comes only through the alias still launches.
  std::string executable;
  std::string command_line;
  WriteDeviceFile(kScript, "[EXECUTE]\r\nExecutable = .\\App\\run.exe\r\n");
  // Clears the "[COPY]" alias left by the last script. The scan then returns 1 for a script it
  // could read but in which no package header occurs.
  ResetProcessState();
  EXPECT_EQ(ScanExecuteSection(kScript, &executable, &command_line), 1);
  // With this alias the "[EXECUTE]" line itself counts as the package header and the result rises
  // to 2, while a script that cannot be opened gives 0.
  Process().first_header_alias = "[EXECUTE]";
  EXPECT_EQ(ScanExecuteSection(kScript, &executable, &command_line), 2);
  EXPECT_EQ(ScanExecuteSection("\\none.dat", &executable, &command_line), 0);
}

TEST_F(RestoreTest, LaunchScanTakesExecuteEntriesOfRecognisedSectionsOnly) {
  // Longer than one 199-byte read piece. "Executable = \" takes 14 bytes, so 185 of the 200
  // letters fit into the first piece; the remaining 15 come as a piece without '=' and are
  // dropped.
  const std::string long_name(200, 'x');
  struct Case {
    std::string script;
    int result;
    std::string executable;
    std::string command_line;
  } cases[] = {
      // An unrecognised header ends "[EXECUTE]" and opens no section of its own.
      {"[TESSARINE]\r\n[EXECUTE]\r\nExecutable = .\\a.exe\r\n[OTHER]\r\nExecutable = .\\b.exe\r\n",
       2, "\\Tessarine\\a.exe", ""},
      // Keys in any case; a later entry overwrites an earlier one.
      {"[TESSARINE]\r\n[EXECUTE]\r\nexecutable = C:\\a.exe\r\nCOMMANDLINE = /a\r\n[EXECUTE]\r\n"
       "Executable = \\b.exe\r\nCommandLine = /b\r\n",
       2, "\\b.exe", "/b"},
      // Continuation lines are not joined.
      {"[TESSARINE]\r\n[EXECUTE]\r\nCommandLine = /a \\\r\n/b\r\n", 2, "", "/a \\"},
      // Lines are read in pieces of 199 bytes: the rest of the name is no entry.
      {"[TESSARINE]\r\n[EXECUTE]\r\nExecutable = \\" + long_name + "\r\n", 2,
       "\\" + long_name.substr(0, 199 - 14), ""},
      // Entries before the first header belong to no section.
      {"Executable = \\a.exe\r\n[TESSARINE]\r\n", 2, "", ""},
      {"[EXECUTE]\r\nExecutable = \\a.exe\r\n", 1, "\\a.exe", ""},
  };
  for (const Case& c : cases) {
    // Clears the alias, so that a result of 2 depends on a literal "[TESSARINE]", and restores the
    // install directory to \Tessarine, against which .\a.exe resolves.
    ResetProcessState();
    WriteDeviceFile(kScript, c.script);
    std::string executable;
    std::string command_line;
    EXPECT_EQ(ScanExecuteSection(kScript, &executable, &command_line), c.result) << c.script;
    // The values are filled in even when the result is 1, as in the last row, so a caller has to
    // look at the result before launching.
    EXPECT_EQ(executable, c.executable) << c.script;
    EXPECT_EQ(command_line, c.command_line) << c.script;
    EXPECT_TRUE(StringTable().entries.empty()) << c.script;
  }
}

TEST_F(RestoreTest, BadInputRunsThroughEveryPhase) {
  const std::string header = "*** Processing: \\Storage Card\\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n";
  const std::string completion = "\r\n*** Processing complete ***\r\n";
  // Builds the record the log holds for one completed entry.
  auto record = [](const std::string& section, const std::string& key, const std::string& value) {
    return "Processing Section: " + section + ", Status: Complete\r\n   Item: " + key +
           "\r\n   Value: " + value + "\r\n";
  };
  std::string garbage;
  // 167 is odd, so 256 steps in a row yield each byte value once. The 20000 bytes thus hold NULs,
  // quotes, brackets and line ends many times over, and are the same on each run.
  for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>((i * 167 + 13) % 256));
  // Built by count, because a "\0" literal would convert to an empty string. In the row using it,
  // "A = 1" survives the cut, B loses its closing quote and is rejected, and the "[COPY]" line is
  // blank, so C still belongs to [TESSARINE].
  const std::string nul(1, '\0');
  struct Case {
    std::string script;
    std::string log;  // empty: only the sequence has to come through
  } cases[] = {
      // Without line ends the whole script is one header line, read in pieces.
      {"[TESSARINE] A = 1 [PROPERTIES] B = 2", header + completion},
      {"[TESSARINE]\r\nA = 1", header + record("[TESSARINE]", "A", "1") + completion},
      // A line ends at a NUL byte; a line that begins with one is blank.
      {"[TESSARINE]\r\nA = 1" + nul + "= 2\r\nB = \"x" + nul + "\"\r\n" + nul + "[COPY]\r\nC = 3\r\n",
       header + record("[TESSARINE]", "A", "1") + record("[TESSARINE]", "C", "3") + completion},
      // Unbalanced quotes reject their entries; a header that matches no row
      // closes the section; a stray ']' begins an entry line.
      {"[TESSARINE]\r\n\"A = 1\r\nB = \"2\r\n[[TESSARINE]\r\nC = 3\r\n]D = 4\r\n[PROPERTIES\r\n"
       "E = 5\r\n[PROPERTIES]\r\n]F = 6\r\n",
       header + record("[PROPERTIES]", "]F", "6") + completion},
      {"[TESSARINE]\r\n" + std::string(100000, 'x') + "\r\nA = 1\r\n",
       header + record("[TESSARINE]", "A", "1") + completion},
      {"[TESSARINE]\r\n" + garbage, ""},
      {garbage, ""},
  };
  for (const Case& c : cases) {
    WriteDeviceFile(kScript, c.script);
    Restore();
    // Checked for the garbage rows too: damaged input must not keep the sequence from reaching its
    // end.
    EXPECT_TRUE(LastRestore().full_run);
    if (!c.log.empty()) {
      EXPECT_EQ(ReadDeviceFile("\\Storage Card\\Pkg\\TesProc.dat"), c.log);
    }
  }
}

}  // namespace
}  // namespace tes
