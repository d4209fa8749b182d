// The INI edit: the input's first line is the request ("section,key,text~anchor"),
// the rest the file it edits. A failed edit must leave the file as it was; a
// successful one leaves no ".bak" behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_image.h"
#include "operations/ini_file.h"
#include "platform/host/device.h"
#include "restore/restore.h"

namespace {

constexpr char kIniPath[] = "\\Windows\\fuzz.ini";

const std::string& AttachedImage() {
  static const std::string image = [] {
    const std::string& made = tes::fuzz::TemplateImage("ini", false);
    std::string error;
    if (!platform::host::OpenDevice(made, "\\Restore\\tesrst.exe", false, &error)) {
      tes::fuzz::Violated(error.c_str());
    }
    return made;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tes::fuzz;
  const std::string& image = AttachedImage();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t line_end = bytes.find('\n');
  const std::string request(bytes.substr(0, line_end));
  const std::string_view old_content =
      line_end == std::string_view::npos ? std::string_view() : bytes.substr(line_end + 1);
  WriteImageFile(image, "Windows\\fuzz.ini", old_content);
  tes::ResetProcessState();
  const int result = tes::EditIniFile(kIniPath, request);
  if (ImageFileExists(image, "Windows\\fuzz.ini.bak")) Violated("a .bak file was left behind");
  if (result == 0 && ReadImageFile(image, "Windows\\fuzz.ini") != old_content) {
    Violated("a failed edit changed the file");
  }
  return 0;
}
