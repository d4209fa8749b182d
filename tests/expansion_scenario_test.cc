// Macros, registry properties and "[STRINGS]" names through a whole restore,
// run as a user runs it: tesdev run on a device image.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/device.h"
#include "platform/platform.h"
#include "script/path_helpers.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr char kScript[] = "\\Pkg\\Restore\\CvPrdRst.dat";
constexpr char kLog[] = "\\Pkg\\TesProc.dat";
constexpr char kRunHeader[] = "*** Processing: \\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n";
constexpr char kCompletion[] = "\r\n*** Processing complete ***\r\n";

class ExpansionScenarioTest : public testing::DeviceTest {
 protected:
  // A string value in the registry of the image (attached until Run).
  static void WriteRegistryString(platform::RegKey root, std::string_view path,
                                  std::string_view name, std::string_view value) {
    testing::WriteRegistryString(root, path, name, value);
  }

  static void WriteProperty(std::string_view name, std::string_view value) {
    WriteRegistryString(platform::kHkeyLocalMachine, "Software\\Corvanta\\Tessarine", name, value);
  }

  std::string ReadRegistryString(std::string_view path, std::string_view name) {
    Reattach();
    platform::RegKey key = 0;
    std::string text = "<none>";
    if (platform::RegOpenKeyEx(platform::kHkeyLocalMachine, ToWide(path), platform::kKeyAllAccess,
                               &key) != 0) {
      return text;
    }
    uint8_t data[520] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    if (platform::RegQueryValueEx(key, ToWide(name), &type, data, &size) == 0) {
      std::u16string wide;
      for (uint32_t i = 0; i + 1 < size && (data[i] | data[i + 1]) != 0; i += 2) {
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
      }
      text = ToNarrow(wide);
    }
    platform::RegCloseKey(key);
    return text;
  }

  // Writes the restore script and runs the whole restore; the exit code.
  int Run(const std::string& script) {
    WriteDeviceFile(kScript, script);
    platform::host::CloseDevice();  // the command attaches the image itself
    return testing::RunCommand(testing::TesdevRun() + " '" + Image() + "'", &output_);
  }

  static std::string Record(const std::string& section, const std::string& key,
                            const std::string& value) {
    return "Processing Section: " + section + ", Status: Complete\r\n   Item: " + key +
           "\r\n   Value: " + value + "\r\n";
  }

  // A program the script may launch: under Wine a real one, the fixture that
  // records its start beside itself.
  void WriteProgram(std::string_view device_path) {
    if (!testing::RunsOnWine()) {
      WriteDeviceFile(device_path, "program");
      return;
    }
    std::ifstream in(std::string(TES_SOURCE_DIR) + "/dist/x86_64/fixtures/started.exe",
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    WriteDeviceFile(device_path, bytes.str());
  }

  // Files handed to the shell, in order: the journal's, or under Wine those
  // of the `programs` that were started.
  std::vector<std::string> LaunchedFiles(const std::vector<std::string>& programs) const {
    std::vector<std::string> files;
    if (testing::RunsOnWine()) {
      for (int i = 0; i < 250 && files.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const std::string& program : programs) {
          if (DeviceFileExists(program + ".started")) files.push_back(program);
        }
      }
      return files;
    }
    for (const nlohmann::json& event : Journal()) {
      if (event["event"] == "shell_execute") files.push_back(event["file"]);
    }
    return files;
  }

  std::string output_;
};

TEST_F(ExpansionScenarioTest, RegistryPropertyReachesTheLog) {
  WriteProperty("InstallDir", "\\Program Files\\Demo");
  MakeDeviceDir("\\Program Files\\Demo");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[CREATEDIR]\r\n"
                "Dir = $REG:InstallDir$\\Data\r\n"
                "Other = $REG: CURRENT_DIRECTORY$\\Logs\r\n"),
            0)
      << output_;
  EXPECT_EQ(ReadDeviceFile(kLog),
            kRunHeader + Record("[CREATEDIR]", "Dir", "\\Program Files\\Demo\\Data") +
                Record("[CREATEDIR]", "Other", "\\Program Files\\Demo\\Logs") + kCompletion);
  EXPECT_TRUE(DeviceFileExists("\\Program Files\\Demo\\Data"));
}

// Entries whose $REG: macro cannot expand are no entries: no record, no failure.
TEST_F(ExpansionScenarioTest, EntryWithAFailedRegistryMacroIsDropped) {
  WriteProperty("Place", "\\Place");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[STRINGS]\r\n"
                "APP = \\Apps\r\n"
                "[CREATEDIR]\r\n"
                "Missing = $APP$$REG:Missing$\r\n"
                "Open = $APP$\\$REG:Place\r\n"
                "$REG:Place$ = $APP$\r\n"),
            0)
      << output_;
  EXPECT_EQ(ReadDeviceFile(kLog), kRunHeader + Record("[STRINGS]", "APP", "\\Apps") +
                                      Record("[CREATEDIR]", "\\Place", "\\Apps") + kCompletion);
}

TEST_F(ExpansionScenarioTest, StringsNameExpandsOnlyAfterItsDefinition) {
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[CREATEDIR]\r\n"
                "Early = \\Early$APP$\r\n"
                "[STRINGS]\r\n"
                "APP = \\Apps\r\n"
                "APP = \\Second\r\n"
                "[CREATEDIR]\r\n"
                "Late = $APP$\r\n"
                "Case = $app$\r\n"),
            0)
      << output_;
  EXPECT_EQ(ReadDeviceFile(kLog),
            kRunHeader + Record("[CREATEDIR]", "Early", "\\Early$APP$") +
                Record("[STRINGS]", "APP", "\\Apps") + Record("[STRINGS]", "APP", "\\Second") +
                Record("[CREATEDIR]", "Late", "\\Apps") + Record("[CREATEDIR]", "Case", "$app$") +
                kCompletion);
  EXPECT_TRUE(DeviceFileExists("\\Apps"));
}

TEST_F(ExpansionScenarioTest, ExecuteUsesAStringsNameDefinedBefore) {
  WriteProgram("\\Apps\\run.exe");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[STRINGS]\r\n"
                "APP = \\Apps\r\n"
                "[EXECUTE]\r\n"
                "Executable = $APP$\\run.exe\r\n"),
            0)
      << output_;
  EXPECT_EQ(LaunchedFiles({"\\Apps\\run.exe"}), std::vector<std::string>{"\\Apps\\run.exe"});
}

// The name stays as written, so the program launched is the one in a folder
// literally named "$APP$".
TEST_F(ExpansionScenarioTest, ExecuteKeepsAStringsNameDefinedAfter) {
  WriteProgram("\\Apps\\run.exe");
  WriteProgram("\\$APP$\\run.exe");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[EXECUTE]\r\n"
                "Executable = $APP$\\run.exe\r\n"
                "[STRINGS]\r\n"
                "APP = \\Apps\r\n"),
            0)
      << output_;
  EXPECT_EQ(LaunchedFiles({"\\Apps\\run.exe", "$APP$\\run.exe"}),
            std::vector<std::string>{"$APP$\\run.exe"});
}

TEST_F(ExpansionScenarioTest, RegistryPathEntryMovesTheRootKey) {
  WriteProperty("Place", "\\FromDefault");
  WriteRegistryString(platform::kHkeyLocalMachine, "Software\\Demo", "Place", "\\FromDemo");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[SYSTEM_STRINGS]\r\n"
                "SYSTEM_RegistryPath = Software\\Demo\r\n"
                "[CREATEDIR]\r\n"
                "Dir = $REG:Place$\r\n"),
            0)
      << output_;
  EXPECT_TRUE(DeviceFileExists("\\FromDemo"));
  EXPECT_FALSE(DeviceFileExists("\\FromDefault"));
}

// The header names HKEY_CURRENT_USER, yet properties are read from the same
// path below HKEY_LOCAL_MACHINE.
TEST_F(ExpansionScenarioTest, RegistryHeaderMovesTheRootKeyBelowLocalMachine) {
  WriteRegistryString(platform::kHkeyLocalMachine, "Software\\Other", "Place", "\\FromMachine");
  WriteRegistryString(platform::kHkeyCurrentUser, "Software\\Other", "Place", "\\FromUser");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
                "Flag = dword:1\r\n"
                "[CREATEDIR]\r\n"
                "Dir = $REG:Place$\r\n"),
            0)
      << output_;
  EXPECT_TRUE(DeviceFileExists("\\FromMachine"));
  EXPECT_FALSE(DeviceFileExists("\\FromUser"));
}

TEST_F(ExpansionScenarioTest, PropertyWrittenAfterItWasReadKeepsItsFirstValue) {
  WriteProperty("Place", "\\First");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[CREATEDIR]\r\n"
                "Before = $REG:Place$\r\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Corvanta\\Tessarine]\r\n"
                "Place = \\Second\r\n"
                "[CREATEDIR]\r\n"
                "After = $REG:Place$\\Sub\r\n"),
            0)
      << output_;
  EXPECT_TRUE(DeviceFileExists("\\First\\Sub"));
  EXPECT_FALSE(DeviceFileExists("\\Second"));
  EXPECT_EQ(ReadRegistryString("Software\\Corvanta\\Tessarine", "Place"), "\\Second");
}

TEST_F(ExpansionScenarioTest, FolderMacrosFollowTheDevice) {
  if (testing::RunsOnWine()) {
    GTEST_SKIP() << "the desktop's special folders lie outside the device's drive, so every "
                    "folder macro takes its fallback (README: the Win32 build)";
  }
  SetDeviceSettings({{"special_folders", {{"16", nullptr}, {"20", nullptr}, {"38", "\\Apps"}}}});
  MakeDeviceDir("\\Apps");
  ASSERT_EQ(Run("[TESSARINE]\r\n"
                "[CREATEDIR]\r\n"
                "A = $PROGRAM_FILES_DIR$\\Demo\r\n"
                "B = $DESKTOP_DIR$\\New\r\n"
                "C = $FONTS_DIR$\\Extra\r\n"
                "D = $SYSTEM_DIR$\\Sub\r\n"),
            0)
      << output_;
  EXPECT_EQ(ReadDeviceFile(kLog),
            kRunHeader + Record("[CREATEDIR]", "A", "\\Apps\\Demo") +
                Record("[CREATEDIR]", "B", "\\Windows\\Desktop\\New") +
                Record("[CREATEDIR]", "C", "\\Windows\\Fonts\\Extra") +
                Record("[CREATEDIR]", "D", "\\Windows\\Sub") + kCompletion);
}

}  // namespace
}  // namespace tes
