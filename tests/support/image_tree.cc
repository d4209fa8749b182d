#include "tests/support/image_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host/device.h"
#include "restore/restore.h"
#include "tests/support/device_fixture.h"
#include "tools/tesdev/reg_command.h"

namespace tes::testing {

namespace fs = std::filesystem;

namespace {

std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

void MakeExampleImage(const std::string& image) {
  std::string error;
  ASSERT_TRUE(platform::host::InitImage(image, &error)) << error;
  const fs::path example = fs::path(TES_SOURCE_DIR) / "examples" / "image";
  fs::copy(example / "fs", fs::path(image) / "fs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(example / "device.json", fs::path(image) / "device.json");
  ASSERT_EQ(tesdev::ImportRegistryCommand(image, (example / "registry.reg").string()), 0);
}

FileTree ReadFileTree(const std::string& image) {
  FileTree tree;
  const fs::path root = fs::path(image) / "fs";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    tree[fs::relative(entry.path(), root).generic_string()] = ReadHostFile(entry.path());
  }
  return tree;
}

nlohmann::json ReadSettingsFile(const std::string& image) {
  const fs::path file = fs::path(image) / "device.json";
  if (!fs::exists(file)) return nlohmann::json::object();
  return nlohmann::json::parse(ReadHostFile(file));
}

void WriteSettingsFile(const std::string& image, const nlohmann::json& settings) {
  std::ofstream(fs::path(image) / "device.json", std::ios::binary | std::ios::trunc)
      << settings.dump(2);
}

void RunWholeRestore(const std::string& image, const std::string& program) {
  std::string error;
  ASSERT_TRUE(platform::host::OpenDevice(image, program, false, &error)) << error;
  ResetProcessState();
  RestoreMain();
  ResetProcessState();
  platform::host::CloseDevice();
}

std::string ExportRegistryText(const std::string& image) {
  std::string output;
  const int status =
      RunCommand(std::string(TESDEV_PATH) + " reg export '" + image + "'", &output);
  EXPECT_EQ(status, 0) << output;
  return output;
}

void CopyImageFolder(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace tes::testing
