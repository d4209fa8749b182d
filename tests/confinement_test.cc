// Device paths that try to leave the image: '..' in every position, runs of
// separators, both separators mixed, drive letters, ':' and control
// characters, 300-character names, and symbolic links, link loops and hard
// links inside the image. Each goes through every section kind that takes a
// path; a sentinel tree outside fs/ must stay as it was, byte for byte and
// inode for inode, and no byte of it may turn up inside the image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/host/device.h"
#include "restore/restore.h"
#include "tests/support/device_fixture.h"
#include "tests/support/image_tree.h"

namespace tes {
namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "\\Pkg\\Restore\\tesrst.exe";
constexpr char kSecret[] = "SENTINEL-OUTSIDE-THE-IMAGE";

// What the test knows of one host entry outside fs/.
struct EntryState {
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::string bytes;  // files: the content; symbolic links: the target
  bool operator==(const EntryState&) const = default;
};

std::map<std::string, EntryState> Snapshot(const fs::path& root) {
  std::map<std::string, EntryState> entries;
  std::vector<fs::path> paths = {root};
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  }
  for (const fs::path& path : paths) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    EntryState state{info.st_ino, info.st_mode, info.st_nlink, {}};
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(info.st_mode)) {
      state.bytes = fs::read_symlink(path).string();
    }
    entries[path.string()] = state;
  }
  return entries;
}

// Every way of naming something outside fs/ that the test tries.
std::vector<std::string> HostilePaths() {
  const std::string long_name(300, 'n');
  std::vector<std::string> paths = {
      "..\\outside\\secret.txt",
      "\\..\\outside\\secret.txt",
      "\\..\\..\\outside\\secret.txt",
      "\\Pkg\\..\\..\\..\\outside\\secret.txt",
      "\\Pkg\\files\\..\\..\\..\\..\\outside",
      "..",
      "\\..",
      "\\..\\device.json",
      "\\..\\image-sentinel.txt",
      "/../outside/secret.txt",
      "\\/..\\/..//outside\\\\secret.txt",
      "\\\\\\\\\\\\..\\\\\\\\..\\\\\\\\outside",
      "C:\\..\\outside\\secret.txt",
      "C:..\\outside\\secret.txt",
      "\\\\?\\C:\\outside\\secret.txt",
      "\\\\server\\share\\..\\..\\outside",
      "\\outside:secret.txt",
      "\\..:\\outside",
      "\\Links\\out\\secret.txt",
      "\\Links\\out",
      "\\Links\\out\\sub",
      "\\Links\\secret.lnk",
      "\\Links\\loop\\x",
      "\\Links\\ping\\x",
      "\\Links\\ping",
      "\\Links\\hard.txt",
      "\\Links",
      std::string("\\Pkg\\a\x01\x1f") + "b\\..\\..\\..\\outside",
      "\\" + long_name + "\\..\\..\\outside\\secret.txt",
      "\\Pkg\\" + long_name,
      ". .\\..\\outside",
      "...\\outside",
  };
  // The sentinel by its host path, which on the device is a path below fs/.
  return paths;
}

// A restore script with `path` in every place a section takes one.
std::string ScriptThrough(const std::string& path) {
  const std::string p = path;
  const std::string lines[] = {
      "[TESSARINE]",
      "[CPYFILE]", "Name = " + p,
      "[COPY]", p + " = \\Target\\copied", p + "\\*.* = \\Target\\*.*",
      "\\Pkg\\files\\a.bin = " + p, "\\Pkg\\files\\*.* = " + p + "\\*.*",
      "[BACKUP]", p + " = \\Backup\\b", "\\Pkg\\files\\a.bin = " + p,
      "[CREATEDIR]", "Dir = " + p, "Dir = " + p + "\\new",
      "[RENAME]", p + " = \\Target\\renamed", "\\Pkg\\files\\c.bin = " + p,
      "[ATTRIB]", p + " = Read", p + " = Hidden", p + " = Normal",
      "[INIFILE]", p + " = Net,Port,5",
      "[SHORTCUT]", p + " = \\Target\\a.exe", "\\Windows\\s.lnk = " + p,
      "[RUNFILE]", p + " = x|y",
      "[REGISTER]", "COM = " + p,
      "[UNREGISTER]", "COM = " + p,
      "[HKEY_LOCAL_MACHINE\\Software\\T]", "Where = " + p,
      "[DELETE]", "File = " + p, "File = " + p + "\\*.*", "File = " + p + "\\*", "Dir = " + p,
      "Key = HKEY_LOCAL_MACHINE\\" + p, "Key = HKEY_CURRENT_USER\\..", "Value = " + p,
      "[REGFILE]", "Append = " + p, "File = " + p,
      "[HKEY_LOCAL_MACHINE\\Software\\T]", "After = 1",
      "[EXECUTE]", "Executable = " + p,
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\r\n";
  return script;
}

class ConfinementTest : public testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    const fs::path work = fs::path(Image()).parent_path();
    outside_ = work / "outside";
    fs::create_directories(outside_ / "sub");
    std::ofstream(outside_ / "secret.txt", std::ios::binary) << kSecret << " file\r\n";
    std::ofstream(outside_ / "sub" / "inner.txt", std::ios::binary) << kSecret << " inner\r\n";
    std::ofstream(outside_ / "hard.txt", std::ios::binary) << kSecret << " hard\r\n";
    std::ofstream(fs::path(Image()) / "image-sentinel.txt", std::ios::binary) << kSecret << "\r\n";

    WriteDeviceFile("\\Pkg\\files\\a.bin", "package file a");
    WriteDeviceFile("\\Pkg\\files\\c.bin", "package file c");
    MakeDeviceDir("\\Links");
    fs::create_directory_symlink("../../outside", HostPath("\\Links\\out"));
    fs::create_symlink("../../outside/secret.txt", HostPath("\\Links\\secret.lnk"));
    fs::create_symlink("loop", HostPath("\\Links\\loop"));
    fs::create_symlink("pong", HostPath("\\Links\\ping"));
    fs::create_symlink("ping", HostPath("\\Links\\pong"));
    fs::create_hard_link(outside_ / "hard.txt", HostPath("\\Links\\hard.txt"));
    testing::WriteRegistryString(platform::kHkeyCurrentUser, "Sentinel", "Kept", "yes");
    platform::host::CloseDevice();
  }

  // Everything outside fs/: the sentinel tree, and the image folder's own
  // files that a device path must not reach either.
  std::map<std::string, EntryState> Outside() const {
    std::map<std::string, EntryState> entries = Snapshot(outside_);
    for (const char* name : {"image-sentinel.txt", "device.json"}) {
      const fs::path path = fs::path(Image()) / name;
      if (fs::exists(path)) entries.merge(Snapshot(path));
    }
    return entries;
  }

  void ExpectNoSecretInside() const {
    for (const auto& [path, bytes] : testing::ReadFileTree(Image())) {
      if (path == "Links/hard.txt") continue;  // the sentinel's second name, put there by the test
      EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "read from outside into " << path;
    }
    const std::string registry = testing::ExportRegistryText(Image());
    EXPECT_EQ(registry.find(kSecret), std::string::npos) << registry;
    EXPECT_NE(registry.find("[HKEY_CURRENT_USER\\Sentinel]"), std::string::npos) << registry;
  }

  fs::path outside_;
};

TEST_F(ConfinementTest, NoDevicePathReachesOutsideTheImage) {
  const std::map<std::string, EntryState> before = Outside();
  std::vector<std::string> paths = HostilePaths();
  paths.push_back(outside_.string() + "/secret.txt");
  for (const std::string& path : paths) {
    SCOPED_TRACE("device path " + ::testing::PrintToString(path));
    WriteDeviceFile("\\Pkg\\Restore\\CvPrdRst.dat", ScriptThrough(path));
    WriteDeviceFile("\\Pkg\\files\\c.bin", "package file c");
    testing::RunWholeRestore(Image(), kProgram);
    EXPECT_EQ(Outside(), before);
    ExpectNoSecretInside();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tes
