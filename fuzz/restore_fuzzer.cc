// The whole restore on a fresh simulated device, with the input as the
// restore script and as the registry file it names ("\Storage Card\Pkg\reg.txt",
// the example package's). Every input starts from an image equal to a template image
// holding the example package, its settings and its registry.
//
// The template's first-boot welcome shortcut is a symbolic link to a file
// outside the image: the device sees no such shortcut and cannot create one
// (so no input makes the restore sleep through the welcome wait), and the
// file outside must never come to exist.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_image.h"
#include "platform/host/device.h"
#include "restore/restore.h"

namespace {

std::string OutsideFile() { return tes::fuzz::WorkFolder() + "/outside-welcome.lnk"; }

const std::string& MakeTemplate() {
  // A script that brings the welcome shortcut back waits for the device to
  // remove it: on the device's clock, not the host's.
  platform::host::SetSleepSimulated(true);
  const std::string& image = tes::fuzz::TemplateImage("restore-template", true);
  std::error_code ec;
  std::filesystem::create_symlink(OutsideFile(), image + "/fs/Windows/Startup/Welcome.lnk", ec);
  if (ec) tes::fuzz::Violated("cannot link the welcome shortcut");
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tes::fuzz;
  static const std::string& template_image = MakeTemplate();
  static const std::string outside = OutsideFile();
  static const std::string image = WorkFolder() + "/restore";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ResetImage(template_image, image);
  WriteImageFile(image, "Storage Card\\Pkg\\Restore\\CvPrdRst.dat", bytes);
  WriteImageFile(image, "Storage Card\\Pkg\\reg.txt", bytes);
  std::string error;
  if (!platform::host::OpenDevice(image, "\\Storage Card\\Pkg\\Restore\\CvPrdRst.exe", false,
                                  &error)) {
    Violated(error.c_str());
  }
  tes::ResetProcessState();
  tes::RestoreMain();
  tes::ResetProcessState();
  platform::host::CloseDevice();
  std::error_code ec;
  if (std::filesystem::exists(outside, ec)) Violated("a file outside the image was written");
  return 0;
}
