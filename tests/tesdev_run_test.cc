// tesdev run as a user calls it: exit codes, the summary, errors of the simulator.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/device_fixture.h"

namespace tes {
namespace {

class TesdevRunTest : public testing::CommandTest {
 protected:
  int Run(const std::string& arguments, std::string* output) {
    return testing::RunCommand(testing::TesdevRun() + " " + arguments, output);
  }
};

TEST_F(TesdevRunTest, RunsTheScriptFoundOnTheDevice) {
  WriteDeviceFile("\\Card\\Pkg\\Restore\\CvPrdRst.dat",
                  "[TESSARINE]\r\nA = 1\r\n[CREATEDIR]\r\nDir = \\Made\r\n");
  std::string output;
  ASSERT_EQ(Run("'" + Image() + "'", &output), 0) << output;
  EXPECT_NE(output.find("script:            \\Card\\Pkg\\Restore\\CvPrdRst.dat"), std::string::npos)
      << output;
  EXPECT_NE(output.find("install directory: \\Card\\Pkg"), std::string::npos) << output;
  EXPECT_NE(output.find("entries:           2 run, 0 failed"), std::string::npos) << output;
  EXPECT_NE(output.find("launched:          nothing"), std::string::npos) << output;
  EXPECT_TRUE(DeviceFileExists("\\Made"));
  EXPECT_TRUE(DeviceFileExists("\\Card\\Pkg\\TesProc.dat"));
}

TEST_F(TesdevRunTest, AFailedEntryGivesExitCodeOne) {
  WriteDeviceFile("\\Pkg\\Restore\\CvPrdRst.dat",
                  "[TESSARINE]\r\n[CREATEDIR]\r\nDir = \\No\\Parent\r\n");
  std::string output;
  EXPECT_EQ(Run("--program '\\Pkg\\Restore\\prog.exe' '" + Image() + "'", &output), 1) << output;
  EXPECT_NE(output.find("1 run, 1 failed"), std::string::npos) << output;
  EXPECT_TRUE(DeviceFileExists("\\Pkg\\Restore\\err\\CvPrdRst.dat.err"));
}

TEST_F(TesdevRunTest, SimulatorErrorsGiveExitCodeTwo) {
  std::string output;
  EXPECT_EQ(Run("'" + Image() + "'", &output), 2);
  EXPECT_NE(output.find("no CvPrdRst.dat"), std::string::npos) << output;

  WriteDeviceFile("\\A\\CvPrdRst.dat", "[TESSARINE]\r\n");
  WriteDeviceFile("\\B\\cvprdrst.DAT", "[TESSARINE]\r\n");
  EXPECT_EQ(Run("'" + Image() + "'", &output), 2);
  EXPECT_NE(output.find("more than one"), std::string::npos) << output;

  EXPECT_EQ(Run("'" + Image() + "/missing'", &output), 2);
  EXPECT_NE(output.find("missing"), std::string::npos) << output;

  EXPECT_EQ(Run("", &output), 2);
  EXPECT_NE(output.find("usage"), std::string::npos) << output;
}

}  // namespace
}  // namespace tes
