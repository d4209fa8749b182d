// The registry carried between a device image and a Wine prefix: what a run
// changed reaches the device, the prefix's own keys do not, and the prefix
// gets its registry back.
#include <gtest/gtest.h>

#include <string>

#include "tools/tesdev/wine_registry.h"

namespace tesdev {
namespace {

RegSnapshot Snapshot(const std::string& text) {
  RegSnapshot snapshot;
  AddToSnapshot(text, &snapshot);
  return snapshot;
}

// Wine's own keys before the image was loaded.
const char kBaseline[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Wine]\r\n\"Version\"=\"8\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\r\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt]\r\n@=\"txtfile\"\r\n\r\n";

// The image: an intermediate key Wine has too, and keys of its own.
const char kImage[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Port\"=dword:0000001f\r\n\"Old\"=\"x\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Gone]\r\n\"A\"=\"1\"\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\.demo]\r\n@=\"demo\"\r\n\r\n";

// After the run: Demo changed (Port), lost Old, gained a multi-line value;
// Gone deleted; New created; Wine's keys left alone except its version.
const char kAfter[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Wine]\r\n\"Version\"=\"9\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\r\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt]\r\n@=\"txtfile\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.demo]\r\n@=\"demo\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Port\"=dword:00000020\r\n"
    "\"Data\"=hex:00,01,\\\r\n  02\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"B\"=\"2\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\MountedDevices]\r\n\"\\\\DosDevices\\\\D:\"=hex:01\r\n\r\n";

TEST(WineRegistryTest, DeviceGetsWhatTheRunChanged) {
  const std::string changes =
      DeviceChanges(Snapshot(kBaseline), Snapshot(kImage), Snapshot(kAfter));
  EXPECT_EQ(changes,
            "[HKEY_CLASSES_ROOT\\.demo]\r\n@=\"demo\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\"Port\"=dword:00000020\r\n"
            "\"Data\"=hex:00,01,\\\r\n  02\r\n\"Old\"=-\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Gone]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"B\"=\"2\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Wine]\r\n\"Version\"=\"9\"\r\n\r\n");
}

TEST(WineRegistryTest, PrefixGetsItsRegistryBack) {
  const std::string revert = RevertChanges(Snapshot(kBaseline), Snapshot(kAfter));
  EXPECT_EQ(revert,
            "[-HKEY_CLASSES_ROOT\\.demo]\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\New]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Wine]\r\n\"Version\"=\"8\"\r\n\r\n");
  EXPECT_EQ(RevertChanges(Snapshot(kBaseline), Snapshot(kBaseline)), "");
}

}  // namespace
}  // namespace tesdev
