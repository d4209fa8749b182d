// The registry export of one restore, merged back by the next restore on a
// device that lost the exported values, through the simulator's command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/device_fixture.h"

namespace tes {
namespace {

constexpr const char* kScript = "\\Storage Card\\Pkg\\Restore\\CvPrdRst.dat";
constexpr const char* kExport = "\\Storage Card\\Pkg\\reg.txt";

// Writes the values and records them in the export named by "[REGFILE]".
constexpr const char* kWritingScript =
    "[TESSARINE]\r\n"
    "[REGFILE]\r\n"
    "File = \\Storage Card\\Pkg\\reg.txt\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
    "Port = dword:1F\r\n"
    "Name = Eth\r\n"
    "Dir = .\\data\r\n"
    "Data = hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff\r\n"
    "List = multi_sz:\"a\", \"b\"\r\n"
    "Path = hex(2):25,00,53,00,00,00\r\n"
    "[HKEY_LOCAL_MACHINE\\Comm\\Adapter$#$]\r\n"
    "Name = Eth\r\n";

constexpr const char* kExpectedExport =
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
    "\"Port\"=dword:1F\r\n"
    "\"Name\"=\"Eth\"\r\n"
    "\"Dir\"=\"\\Storage Card\\Pkg\\data\"\r\n"
    "\"Data\"=hex:\\\r\n"
    "     00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,\\\r\n"
    "     ff\r\n"
    "\"List\"=multi_sz:\"a\", \"b\"\r\n"
    "\"Path\"=hex(2):25,00,53,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Comm\\Adapter1]\r\n"
    "\"Name\"=\"Eth\"\r\n";

// Names the same registry file but writes no values itself: whatever the
// second restore leaves in Software\Demo came from the merge.
constexpr const char* kMergingOnlyScript =
    "[TESSARINE]\r\n"
    "[SYSTEM_STRINGS]\r\n"
    "SYSTEM_RegistryFile = \\Storage Card\\Pkg\\reg.txt\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n";

class RegistryRoundTripTest : public testing::DeviceTest {
 protected:
  int Tesdev(const std::string& arguments, std::string* output = nullptr) {
    std::string ignored;
    return testing::RunCommand(std::string(TESDEV_PATH) + " " + arguments,
                               output != nullptr ? output : &ignored);
  }

  std::string ExportKey(const std::string& key) {
    std::string output;
    EXPECT_EQ(Tesdev("reg export '" + Image() + "' '" + key + "'", &output), 0) << output;
    return output;
  }

  // Removes a key and everything below it from the device registry.
  void DeleteKey(const std::string& key) {
    const std::string reg_file = Image() + "/../delete.reg";
    WriteHostFile(reg_file, "Windows Registry Editor Version 5.00\r\n\r\n[-" + key + "]\r\n");
    std::string output;
    ASSERT_EQ(Tesdev("reg import '" + Image() + "' '" + reg_file + "'", &output), 0) << output;
  }

  static void WriteHostFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }

  int Restore() {
    std::string output;
    const int code =
        testing::RunCommand(testing::TesdevRun() + " '" + Image() + "'", &output);
    EXPECT_EQ(code, 0) << output;
    return code;
  }
};

TEST_F(RegistryRoundTripTest, NextRestoreMergesTheExportBack) {
  WriteDeviceFile(kScript, kWritingScript);
  Restore();
  EXPECT_EQ(ReadDeviceFile(kExport), kExpectedExport);
  const std::string written = ExportKey("HKEY_LOCAL_MACHINE\\Software\\Demo");
  ASSERT_NE(written.find("\"Port\""), std::string::npos) << written;

  DeleteKey("HKEY_LOCAL_MACHINE\\Software\\Demo");
  std::string gone;
  EXPECT_NE(Tesdev("reg export '" + Image() + "' 'HKEY_LOCAL_MACHINE\\Software\\Demo'", &gone), 0)
      << gone;

  MakeDeviceDir("\\Tessarine");  // home of the merge run's processing log
  WriteDeviceFile(kScript, kMergingOnlyScript);
  Restore();
  EXPECT_EQ(ExportKey("HKEY_LOCAL_MACHINE\\Software\\Demo"), written);
  // The merge applied the file's first registry section only, and logged it
  // in the install directory of the start.
  EXPECT_EQ(ReadDeviceFile("\\Tessarine\\TesProc.dat"),
            "*** Processing: \\Storage Card\\Pkg\\reg.txt ***\r\n"
            "\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: Port\r\n"
            "   Value: dword:1F\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: Name\r\n"
            "   Value: Eth\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: Dir\r\n"
            "   Value: \\Storage Card\\Pkg\\data\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: Data\r\n"
            "   Value: hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: List\r\n"
            "   Value: multi_sz:\"a\", \"b\"\r\n"
            "Processing Section: [HKEY_LOCAL_MACHINE\\Software\\Demo], Status: Complete\r\n"
            "   Item: Path\r\n"
            "   Value: hex(2):25,00,53,00,00,00\r\n"
            "\r\n"
            "*** Processing complete ***\r\n");
}

// The same restore run twice: the second merges the export, runs the script
// again, finds its numbered key and writes the same export.
TEST_F(RegistryRoundTripTest, RepeatedRestoreWritesTheSameExport) {
  WriteDeviceFile(kScript, kWritingScript);
  Restore();
  const std::string demo = ExportKey("HKEY_LOCAL_MACHINE\\Software\\Demo");
  const std::string comm = ExportKey("HKEY_LOCAL_MACHINE\\Comm");
  DeleteKey("HKEY_LOCAL_MACHINE\\Software\\Demo");

  Restore();
  EXPECT_EQ(ReadDeviceFile(kExport), kExpectedExport);
  EXPECT_EQ(ExportKey("HKEY_LOCAL_MACHINE\\Software\\Demo"), demo);
  EXPECT_EQ(ExportKey("HKEY_LOCAL_MACHINE\\Comm"), comm);
}

// A second export emptied in the same run starts with its own header line,
// though the header was last written to the first export: without it the
// merge would find no registry section in the file, and the restore would
// stop before its full run.
TEST_F(RegistryRoundTripTest, SecondExportOfARunHasItsHeader) {
  WriteDeviceFile(kScript,
                  "[TESSARINE]\r\n"
                  "[REGFILE]\r\n"
                  "File = \\Storage Card\\Pkg\\first.txt\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
                  "Port = dword:1F\r\n"
                  "[REGFILE]\r\n"
                  "File = \\Storage Card\\Pkg\\reg.txt\r\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
                  "Name = Eth\r\n");
  Restore();
  EXPECT_EQ(ReadDeviceFile("\\Storage Card\\Pkg\\first.txt"),
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Port\"=dword:1F\r\n");
  EXPECT_EQ(ReadDeviceFile(kExport), "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Name\"=\"Eth\"\r\n");

  DeleteKey("HKEY_LOCAL_MACHINE\\Software\\Demo");
  WriteDeviceFile(kScript, kMergingOnlyScript);
  Restore();
  const std::string merged = ExportKey("HKEY_LOCAL_MACHINE\\Software\\Demo");
  EXPECT_NE(merged.find("\"Name\"=\"Eth\""), std::string::npos) << merged;
  EXPECT_EQ(merged.find("\"Port\""), std::string::npos) << merged;
}

}  // namespace
}  // namespace tes
