#include "restore/restore.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host/device.h"
#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/interpreter.h"
#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr char kProgram[] = "\\Storage Card\\Pkg\\Restore\\tesrst.exe";
constexpr char kScript[] = "\\Storage Card\\Pkg\\Restore\\CvPrdRst.dat";

class RestoreTest : public testing::DeviceTest {
 protected:
  // Runs the whole restore as the program at `program`.
  void Restore(const std::string& program = kProgram) {
    Reattach(program);
    ResetProcessState();
    RestoreMain();
  }
  std::vector<nlohmann::json> Events(const std::string& name) const {
    std::vector<nlohmann::json> found;
    for (const auto& event : Journal()) {
      if (event["event"] == name) found.push_back(event);
    }
    return found;
  }
};

TEST_F(RestoreTest, RunsTheScriptBesideTheProgramWithTheFolderAboveAsInstallDirectory) {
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
    const std::string folder = program.substr(0, program.rfind('\\'));
    WriteDeviceFile(folder + "\\CvPrdRst.dat", "[TESSARINE]\r\nA = 1\r\n");
    Restore(program);
    EXPECT_EQ(Process().install_directory, "") << program;
    EXPECT_EQ(LastRestore().script_path, folder + "\\CvPrdRst.dat");
    EXPECT_TRUE(DeviceFileExists("\\TesProc.dat")) << program;
  }
}

TEST_F(RestoreTest, MissingScriptLeavesNoLog) {
  MakeDeviceDir("\\Storage Card\\Pkg\\Restore");
  Restore();
  EXPECT_FALSE(DeviceFileExists("\\Storage Card\\Pkg\\TesProc.dat"));
  EXPECT_FALSE(LastRestore().full_run);
}

TEST_F(RestoreTest, PreScanTakesAliasRegistryFileAndRootKey) {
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
  };
  for (const Case& c : cases) {
    ResetProcessState();
    WriteDeviceFile(kScript, c.script);
    PreScan(kScript);
    EXPECT_EQ(Process().first_header_alias, c.alias) << c.script;
    EXPECT_EQ(Process().registry_file_path, c.registry_file) << c.script;
    EXPECT_EQ(GetRootKey(), c.root_key) << c.script;
  }
}

TEST_F(RestoreTest, FirstHeaderCopyMakesEveryCopySectionThePackage) {
  WriteDeviceFile("\\Storage Card\\Pkg\\src.txt", "data");
  WriteDeviceFile(kScript,
                  "[COPY]\r\n.\\src.txt = \\dst1.txt\r\n[PROPERTIES]\r\nP = 1\r\n"
                  "[COPY]\r\n.\\src.txt = \\dst2.txt\r\n");
  Restore();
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
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[SYSTEM_STRINGS]\r\nSYSTEM_RegistryFile = \\Storage Card\\reg.txt\r\n");
  Restore();
  EXPECT_TRUE(LastRestore().full_run);
}

TEST_F(RestoreTest, StopsWhenTheRootKeyDoesNotOpenAfterTheMerge) {
  MakeDeviceDir("\\Tessarine");
  WriteDeviceFile("\\Storage Card\\reg.txt", "[PROPERTIES]\r\nA = 1\r\n");
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n[REGFILE]\r\nFile = \\Storage Card\\reg.txt\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\NotThere]\r\n[EXECUTE]\r\n"
                  "Executable = \\Windows\\app.exe\r\n");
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
  struct Case {
    std::string execute;
    std::string parameters;
  } cases[] = {{"Executable = .\\App\\run.exe\r\nCommandLine = /x\r\n", "/x"},
               {"Executable = .\\App\\run.exe\r\n", ""}};
  for (const Case& c : cases) {
    WriteDeviceFile(kScript, "[MYPKG]\r\nA = 1\r\n[EXECUTE]\r\n" + c.execute);
    const size_t before = Events("shell_execute").size();
    Restore();
    const auto events = Events("shell_execute");
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back();
    EXPECT_EQ(event["verb"], "Open");
    EXPECT_EQ(event["file"], "\\Storage Card\\Pkg\\App\\run.exe");
    EXPECT_EQ(event["parameters"], c.parameters);
    EXPECT_EQ(event["directory"], "\\Storage Card\\Pkg\\App");
    EXPECT_EQ(event["show"], 1);
    EXPECT_EQ(event["accepted"], true);
    EXPECT_EQ(LastRestore().launched_program, "\\Storage Card\\Pkg\\App\\run.exe");
  }
}

TEST_F(RestoreTest, LaunchesNothingWithoutExecutableOrPackageHeader) {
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
  ResetProcessState();
  EXPECT_EQ(ScanExecuteSection(kScript, &executable, &command_line), 1);
  Process().first_header_alias = "[EXECUTE]";
  EXPECT_EQ(ScanExecuteSection(kScript, &executable, &command_line), 2);
  EXPECT_EQ(ScanExecuteSection("\\none.dat", &executable, &command_line), 0);
}

}  // namespace
}  // namespace tes
