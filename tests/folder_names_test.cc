// The remembered folder names behind case-insensitive lookups: whatever
// changes a folder on the host, by the device or from outside it, shows in
// the next lookup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/folder_names.h"
#include "platform/host/path_map.h"
#include "platform/host/ready_signal.h"
#include "platform/platform.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

namespace fs = std::filesystem;

class FolderNamesTest : public testing::DeviceTest {
 protected:
  // Host name a device path maps to, or "" when it names nothing.
  std::string StoredName(const std::u16string& device_path) {
    platform::host::MappedPath mapped;
    if (!platform::host::MapDevicePath(device_path, &mapped) || !mapped.Exists()) return "";
    return fs::path(mapped.host).filename().string();
  }
  void MakeHostFile(std::string_view device_path) { WriteDeviceFile(device_path, "x"); }
};

TEST_F(FolderNamesTest, ChangesFromOutsideShowInTheNextLookup) {
  MakeDeviceDir("\\Pkg");
  for (int i = 0; i < 50; ++i) MakeHostFile("\\Pkg\\file" + std::to_string(i) + ".dll");
  // A lookup in another case reads the folder and remembers it.
  EXPECT_EQ(StoredName(u"\\PKG\\FILE7.DLL"), "file7.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");

  MakeHostFile("\\Pkg\\New.txt");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "New.txt");
  // The smallest host name wins among other spellings, also when it comes later.
  MakeHostFile("\\Pkg\\NEw.txt");
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "NEw.txt");
  MakeHostFile("\\Pkg\\NeW.txt");  // a third spelling, between the two
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "NEw.txt");

  fs::remove(HostPath("\\Pkg\\NeW.txt"));
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "NEw.txt");
  EXPECT_EQ(StoredName(u"\\pkg\\NeW.txt"), "NEw.txt");
  fs::remove(HostPath("\\Pkg\\NEw.txt"));
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "New.txt");
  fs::rename(HostPath("\\Pkg\\New.txt"), HostPath("\\Pkg\\Renamed.txt"));
  EXPECT_EQ(StoredName(u"\\pkg\\new.TXT"), "");
  EXPECT_EQ(StoredName(u"\\pkg\\RENAMED.txt"), "Renamed.txt");
}

// A folder of many names, where names go and others take another case
// from outside: every lookup still finds exactly what the folder holds, ASCII
// and other names alike.
TEST_F(FolderNamesTest, ManyNamesStayFoundAsOthersComeAndGo) {
  MakeDeviceDir("\\Pkg");
  constexpr int kNames = 600;
  // Host names in UTF-8: "fN.dll", and "\u00e9N.dll" for every fifth.
  auto host_name = [](int i, bool upper) {
    const std::string stem = i % 5 == 0 ? (upper ? "\xC3\x89" : "\xC3\xA9") : (upper ? "F" : "f");
    return stem + std::to_string(i) + (upper ? ".DLL" : ".dll");
  };
  auto device_name = [](int i) {
    std::u16string name = i % 5 == 0 ? u"\u00C9" : u"F";
    for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
    return u"\\pkg\\" + name + u".Dll";
  };
  const std::string folder = HostPath("\\Pkg") + "/";
  for (int i = 0; i < kNames; ++i) std::ofstream(folder + host_name(i, false)) << "x";
  ASSERT_EQ(StoredName(device_name(1)), host_name(1, false));  // the folder is remembered
  for (int i = 0; i < kNames; i += 3) fs::remove(folder + host_name(i, false));
  for (int i = 1; i < kNames; i += 3) {
    fs::rename(folder + host_name(i, false), folder + host_name(i, true));
  }
  for (int i = 0; i < kNames; ++i) {
    SCOPED_TRACE(i);
    const std::string expected = i % 3 == 0 ? "" : host_name(i, i % 3 == 1);
    EXPECT_EQ(StoredName(device_name(i)), expected);
  }
}

// Without the queue's signal (no io_uring) every call reads the queue, and
// changes show all the same.
TEST_F(FolderNamesTest, ChangesShowAlsoWhenEveryCallReadsTheQueue) {
  platform::host::UseHostChangeSignal(false);
  MakeDeviceDir("\\Pkg");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");
  MakeHostFile("\\Pkg\\New.txt");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "New.txt");
  ASSERT_TRUE(platform::MoveFile(u"\\Pkg\\New.txt", u"\\Pkg\\Old.txt"));
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");
  // Switched back while changes are queued: they are taken, none is lost.
  MakeHostFile("\\Pkg\\Third.txt");
  platform::host::UseHostChangeSignal(true);
  EXPECT_EQ(StoredName(u"\\PKG\\THIRD.TXT"), "Third.txt");
  fs::remove(HostPath("\\Pkg\\Third.txt"));
  EXPECT_EQ(StoredName(u"\\PKG\\THIRD.TXT"), "");
}

// A change that another thread or process finished before the lookup shows
// in it, also when this thread made no system call in between (it only
// watched memory for the other side's word).
TEST_F(FolderNamesTest, ChangesOfAnotherThreadShowInTheNextLookup) {
  MakeDeviceDir("\\Pkg");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");
  for (int i = 0; i < 20; ++i) {
    const std::string name = "New" + std::to_string(i) + ".txt";
    std::atomic<bool> made{false};
    std::thread maker([&] {
      MakeHostFile("\\Pkg\\" + name);
      made.store(true, std::memory_order_release);
    });
    while (!made.load(std::memory_order_acquire)) {
    }
    const std::u16string device_path = u"\\PKG\\" + platform::NarrowToWide(name);
    EXPECT_EQ(StoredName(device_path), name);
    maker.join();
  }
}

// A child process forked from one that has looked up folders starts its own
// queue: its attach and detach of the image leave the parent's watches alone.
TEST_F(FolderNamesTest, AForkedChildLeavesTheParentsWatchesAlone) {
  MakeDeviceDir("\\Pkg");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    const bool ok = platform::host::OpenDevice(Image(), "", false, &error) &&
                    StoredName(u"\\PKG\\OLD.TXT").empty();
    platform::host::CloseDevice();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  MakeHostFile("\\Pkg\\New.txt");
  EXPECT_EQ(StoredName(u"\\PKG\\NEW.TXT"), "New.txt");
}

// The signal behind the index's queue reads, on a pipe: raised by what
// another thread queued (this one watching memory only), lowered before the
// read, and raised again only by what is queued after it.
TEST(ReadySignalTest, TellsWhetherSomethingWasQueuedSinceItWasLowered) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  platform::host::ReadySignal signal;
  signal.Watch(fds[0]);
  signal.Lower();
  if (signal.Raised()) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "no io_uring here: every look reads the queue";
  }
  char byte = 0;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> written{false};
    std::thread writer([&] {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      written.store(true, std::memory_order_release);
    });
    while (!written.load(std::memory_order_acquire)) {
    }
    EXPECT_TRUE(signal.Raised());
    signal.Lower();
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    writer.join();
    EXPECT_FALSE(signal.Raised());
  }
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_TRUE(signal.Raised());
  signal.Stop();
  EXPECT_TRUE(signal.Raised());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(FolderNamesTest, AFolderReplacedUnderTheSamePathIsReadAgain) {
  MakeDeviceDir("\\Pkg");
  MakeHostFile("\\Pkg\\old.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\OLD.DLL"), "old.dll");
  // Its parent moves away and a new folder takes the same host path.
  fs::rename(HostPath("\\Pkg"), HostPath("\\Moved"));
  MakeDeviceDir("\\Pkg");
  MakeHostFile("\\Pkg\\fresh.dll");
  EXPECT_EQ(StoredName(u"\\PKG\\OLD.DLL"), "");
  EXPECT_EQ(StoredName(u"\\PKG\\FRESH.DLL"), "fresh.dll");
  EXPECT_EQ(StoredName(u"\\MOVED\\OLD.DLL"), "old.dll");

  fs::remove_all(HostPath("\\Pkg"));
  fs::create_directory(HostPath("\\Pkg"));
  EXPECT_EQ(StoredName(u"\\PKG\\FRESH.DLL"), "");
}

TEST_F(FolderNamesTest, AFolderWhoseParentMovedStaysCurrentUnderItsNewPath) {
  MakeDeviceDir("\\Outer\\Pkg");
  MakeHostFile("\\Outer\\Pkg\\one.dll");
  EXPECT_EQ(StoredName(u"\\OUTER\\PKG\\ONE.DLL"), "one.dll");
  fs::rename(HostPath("\\Outer"), HostPath("\\Moved"));
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\ONE.DLL"), "one.dll");
  MakeHostFile("\\Moved\\Pkg\\Two.dll");
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\TWO.DLL"), "Two.dll");
  fs::remove(HostPath("\\Moved\\Pkg\\one.dll"));
  EXPECT_EQ(StoredName(u"\\MOVED\\PKG\\ONE.DLL"), "");
  EXPECT_EQ(StoredName(u"\\OUTER\\PKG\\TWO.DLL"), "");
}

TEST_F(FolderNamesTest, CopiesAndMovesOfTheDeviceShowInTheNextLookup) {
  MakeHostFile("\\a.dll");
  EXPECT_EQ(StoredName(u"\\Windows\\A.DLL"), "");
  ASSERT_TRUE(platform::CopyFile(u"\\a.dll", u"\\Windows\\a.dll", false));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\A.DLL"), "a.dll");
  ASSERT_TRUE(platform::MoveFile(u"\\Windows\\a.dll", u"\\Windows\\B.dll"));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\A.DLL"), "");
  EXPECT_EQ(StoredName(u"\\WINDOWS\\b.DLL"), "B.dll");
  ASSERT_TRUE(platform::DeleteFile(u"\\windows\\b.dll"));
  EXPECT_EQ(StoredName(u"\\WINDOWS\\b.DLL"), "");
}


// What a lookup remembers (the entry's kind and permissions, the attribute
// list, a version resource just read) never outlives a change made from
// outside between two device calls; the first call after it sees it.
TEST_F(FolderNamesTest, RememberedEntriesFollowChangesFromOutside) {
  const std::string outside = Image() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  const std::string v1234 = std::string(TES_SOURCE_DIR) + "/tests/fixtures/version/v1234.exe";
  const std::string v0000 = std::string(TES_SOURCE_DIR) + "/tests/fixtures/version/v0000.dll";
  struct Case {
    const char* change;
    std::function<void()> make;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a file replaced by a link out of the image",
       [&] {
         fs::remove(HostPath("\\Pkg\\a.txt"));
         fs::create_symlink(outside + "/secret.txt", HostPath("\\Pkg\\a.txt"));
       },
       [&] {
         EXPECT_EQ(platform::GetFileAttributes(u"\\PKG\\A.TXT"), platform::kInvalidAttributes);
         EXPECT_FALSE(platform::CopyFile(u"\\source.txt", u"\\Pkg\\A.TXT", false));
         EXPECT_FALSE(platform::CopyFile(u"\\Pkg\\A.TXT", u"\\copy.txt", false));
       }},
      {"a folder replaced by a link out of the image",
       [&] {
         fs::remove_all(HostPath("\\Pkg"));
         fs::create_directory_symlink(outside, HostPath("\\Pkg"));
       },
       [&] {
         EXPECT_EQ(platform::GetFileAttributes(u"\\PKG\\SECRET.TXT"), platform::kInvalidAttributes);
         EXPECT_FALSE(platform::CopyFile(u"\\source.txt", u"\\Pkg\\secret.txt", false));
         EXPECT_FALSE(platform::CreateDirectory(u"\\Pkg\\Sub"));
       }},
      {"a file made read-only",
       [&] {
         fs::permissions(HostPath("\\Pkg\\a.txt"), fs::perms::owner_write | fs::perms::group_write |
                                                       fs::perms::others_write,
                         fs::perm_options::remove);
       },
       [&] {
         EXPECT_TRUE(platform::GetFileAttributes(u"\\PKG\\A.TXT") & platform::kAttributeReadOnly);
         ASSERT_TRUE(platform::CopyFile(u"\\Pkg\\a.txt", u"\\copy.txt", false));
         EXPECT_TRUE(platform::GetFileAttributes(u"\\copy.txt") & platform::kAttributeReadOnly);
         EXPECT_FALSE(platform::CopyFile(u"\\source.txt", u"\\Pkg\\a.txt", false));
         EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
       }},
      {"the attribute list written",
       [&] { std::ofstream(Image() + "/attributes.json") << R"({"\\PKG\\A.TXT": ["hidden"]})"; },
       [&] {
         EXPECT_EQ(platform::GetFileAttributes(u"\\PKG\\A.TXT"), platform::kAttributeHidden);
       }},
      {"an image rewritten in place with another version",
       [&] { fs::copy_file(v0000, HostPath("\\Pkg\\a.txt"), fs::copy_options::overwrite_existing); },
       [&] {
         // A copy right after the version read still copies the new bytes.
         ASSERT_TRUE(platform::CopyFile(u"\\Pkg\\a.txt", u"\\copy.txt", false));
         EXPECT_EQ(ReadDeviceFile("\\copy.txt"), ReadDeviceFile("\\Pkg\\a.txt"));
         std::vector<uint8_t> block;
         ASSERT_TRUE(platform::GetFileVersionInfo(u"\\Pkg\\a.txt", &block));
         std::u16string text;
         ASSERT_TRUE(platform::VerQueryString(
             block, u"\\StringFileInfo\\040904b0\\FileVersion", &text));
         EXPECT_EQ(text, u"0, 0, 0, 0");
       }},
      {"an image replaced by another file under its name",
       [&] {
         std::ofstream(HostPath("\\Pkg\\other.txt")) << "other bytes";
         fs::rename(HostPath("\\Pkg\\other.txt"), HostPath("\\Pkg\\a.txt"));
       },
       [&] {
         ASSERT_TRUE(platform::CopyFile(u"\\Pkg\\a.txt", u"\\copy.txt", false));
         EXPECT_EQ(ReadDeviceFile("\\copy.txt"), "other bytes");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove_all(HostPath("\\Pkg"));  // a link that a case left is removed, not followed
    fs::remove(Image() + "/attributes.json");
    fs::remove(HostPath("\\copy.txt"));
    MakeDeviceDir("\\Pkg");
    fs::copy_file(v1234, HostPath("\\Pkg\\a.txt"));
    WriteDeviceFile("\\source.txt", "new");
    // Everything the checks ask is looked up and remembered first.
    ASSERT_EQ(platform::GetFileAttributes(u"\\PKG\\A.TXT"), platform::kAttributeArchive);
    ASSERT_GT(platform::GetFileVersionInfoSize(u"\\Pkg\\a.txt"), 0u);
    c.make();
    c.check();
    std::string secret;
    std::getline(std::ifstream(outside + "/secret.txt"), secret);
    EXPECT_EQ(secret, "secret");
  }
}

}  // namespace
}  // namespace tes
