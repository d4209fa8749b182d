// Restores on a device whose storage fills up (faults.disk_full_after_bytes)
// at every byte offset of what the run writes: each entry fails or succeeds
// as the device says, no INI file holds a mix of old and new, and no file
// is left half-written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/host/device.h"
#include "restore/restore.h"
#include "script/interpreter.h"
#include "tests/support/image_tree.h"

namespace tes {
namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "\\Pkg\\Restore\\tesrst.exe";
constexpr char kLog[] = "Pkg/TesProc.dat";
constexpr char kFailedLog[] = "Pkg/Restore/err/CvPrdRst.dat.err";

// One kind of file a restore writes: the script that writes it, the file,
// its content before and after a complete run.
struct WrittenFile {
  const char* name;
  const char* script;           // the entries after the package header
  const char* path;             // below fs/
  std::optional<std::string> old_content;
  std::optional<std::string> new_content;
  // When the entry fails the file is missing instead of holding its old content.
  bool missing_when_failed = false;
};

const WrittenFile kWrittenFiles[] = {
    {"IniEdit", "[INIFILE]\r\n\\Windows\\t.ini = Net,Port,5000\r\n", "Windows/t.ini",
     "[Net]\r\nHost=a\r\n", "[Net]\r\nPort=5000\r\nHost=a\r\n"},
    {"Copy", "[COPY]\r\n\\Pkg\\files\\a.bin = \\Target\\a.bin\r\n", "Target/a.bin",
     "old target bytes", "new package file, a little longer than the old one"},
    {"CopyList",
     "[CPYFILE]\r\nName = \\Pkg\\copied.txt\r\n[COPY]\r\n\\Pkg\\files\\a.bin = \\Target\\b.bin\r\n",
     "Pkg/copied.txt", "", "\\Pkg\\files\\a.bin > \\Target\\b.bin\r\n"},
    {"RegistryExport",
     "[REGFILE]\r\nFile = \\Pkg\\reg.txt\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\nPort = dword:1F\r\n",
     "Pkg/reg.txt", "", "[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"Port\"=dword:1F\r\n"},
    {"RunFile", "[RUNFILE]\r\n\\Windows\\Startup\\t.run = \\Target\\a.exe|-x\r\n",
     "Windows/Startup/t.run", "old.exe\r\n\r\n", "\\Target\\a.exe\r\n-x\r\n", true},
    {"Shortcut", "[SHORTCUT]\r\n\\Windows\\Desktop\\t.lnk = \\Target\\a.exe\r\n",
     "Windows/Desktop/t.lnk", "9#\"old.exe\"", "15#\"\\Target\\a.exe\"", true},
};

struct RunResult {
  int failed = 0;
  uint64_t written = 0;
};

class DiskFullTest : public ::testing::TestWithParam<WrittenFile> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tesdev-full-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    template_ = work_ + "/template";
    std::string error;
    ASSERT_TRUE(platform::host::InitImage(template_, &error)) << error;
    const WrittenFile& file = GetParam();
    Write("Pkg/Restore/CvPrdRst.dat", std::string("[TESSARINE]\r\n") + file.script);
    Write("Pkg/files/a.bin", *kWrittenFiles[1].new_content);
    Write(kWrittenFiles[1].path, *kWrittenFiles[1].old_content);
    if (file.old_content && !file.old_content->empty()) Write(file.path, *file.old_content);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  void Write(const std::string& path, const std::string& bytes) {
    const fs::path host = fs::path(template_) / "fs" / path;
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
  }

  // A complete restore on a fresh copy of the template whose storage is full
  // after `limit` bytes (none: no limit).
  RunResult RunWithLimit(std::optional<uint64_t> limit, testing::FileTree* files) {
    const std::string image = work_ + "/image";
    std::error_code ec;
    fs::remove_all(image, ec);
    testing::CopyImageFolder(template_, image);
    if (limit) testing::WriteSettingsFile(image, {{"faults", {{"disk_full_after_bytes", *limit}}}});
    std::string error;
    RunResult result;
    EXPECT_TRUE(platform::host::OpenDevice(image, kProgram, false, &error)) << error;
    ResetProcessState();
    RestoreMain();
    result.failed = Totals().failed;
    result.written = platform::host::WrittenBytes();
    ResetProcessState();
    platform::host::CloseDevice();
    *files = testing::ReadFileTree(image);
    return result;
  }

  std::string work_;
  std::string template_;
};

void ExpectWholeLines(const std::optional<std::string>& text) {
  if (text) {
    EXPECT_TRUE(text->empty() || text->back() == '\n') << "half a line:\n" << ::testing::PrintToString(*text);
  }
}

std::optional<std::string> Content(const testing::FileTree& files, const std::string& path) {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// Whole lines of the complete file, from its beginning.
void ExpectWholeLinesOf(const std::optional<std::string>& text, const std::string& complete) {
  if (!text) return;
  EXPECT_EQ(complete.compare(0, text->size(), *text), 0) << *text;
  ExpectWholeLines(text);
}

TEST_P(DiskFullTest, EveryByteOffsetLeavesOldOrNewContent) {
  const WrittenFile& file = GetParam();
  testing::FileTree complete;
  const RunResult full = RunWithLimit(std::nullopt, &complete);
  ASSERT_EQ(full.failed, 0);
  ASSERT_EQ(Content(complete, file.path), file.new_content);

  for (uint64_t limit = 0; limit <= full.written; ++limit) {
    SCOPED_TRACE("storage full after " + std::to_string(limit) + " of " +
                 std::to_string(full.written) + " bytes");
    testing::FileTree files;
    const RunResult run = RunWithLimit(limit, &files);
    const std::optional<std::string> now = Content(files, file.path);
    ASSERT_LE(run.failed, 1);
    if (run.failed == 0) {
      EXPECT_EQ(now, file.new_content);
    } else if (file.missing_when_failed) {
      EXPECT_EQ(now, std::nullopt);
    } else if (file.path == std::string("Pkg/reg.txt")) {
      ExpectWholeLinesOf(now, *file.new_content);
      EXPECT_NE(now, file.new_content);
    } else {
      EXPECT_EQ(now.value_or(""), file.old_content.value_or(""));
    }
    EXPECT_EQ(Content(files, std::string(file.path) + ".bak"), std::nullopt);
    ExpectWholeLines(Content(files, kLog));
    ExpectWholeLines(Content(files, kFailedLog));
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DiskFullTest, ::testing::ValuesIn(kWrittenFiles),
                         [](const ::testing::TestParamInfo<WrittenFile>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tes
