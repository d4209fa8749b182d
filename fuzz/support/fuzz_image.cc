#include "fuzz/support/fuzz_image.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/host/device.h"
#include "tools/tesdev/reg_command.h"

namespace tes::fuzz {
namespace {

namespace fs = std::filesystem;

void RemoveWorkFolder();

std::string MakeWorkFolder() {
  std::error_code ec;
  const fs::path shm("/dev/shm");
  const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
  std::string pattern = (base / "tes-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Violated("cannot make a work folder");
  std::atexit(RemoveWorkFolder);
  return pattern;
}

void RemoveWorkFolder() {
  std::error_code ec;
  fs::remove_all(WorkFolder(), ec);
}

std::string HostPath(const std::string& image, std::string_view device_path) {
  std::string path = image + "/fs/";
  for (char c : device_path) path += c == '\\' ? '/' : c;
  return path;
}

std::string MakeTemplate(const std::string& name, bool with_example) {
  const std::string image = WorkFolder() + "/" + name;
  std::string error;
  if (!platform::host::InitImage(image, &error)) Violated(error.c_str());
  if (!with_example) return image;
  const fs::path example = fs::path(TES_SOURCE_DIR) / "examples" / "image";
  std::error_code ec;
  fs::copy(example / "fs", fs::path(image) / "fs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) Violated("cannot copy the example package");
  fs::copy_file(example / "device.json", fs::path(image) / "device.json", ec);
  if (ec) Violated("cannot copy the example settings");
  if (tesdev::ImportRegistryCommand(image, (example / "registry.reg").string()) != 0) {
    Violated("cannot import the example registry");
  }
  return image;
}

}  // namespace

const std::string& WorkFolder() {
  // Never destroyed: the folder is removed at exit, after static objects go.
  static const std::string* folder = new std::string(MakeWorkFolder());
  return *folder;
}

const std::string& TemplateImage(const std::string& name, bool with_example) {
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found == made.end()) found = made.emplace(name, MakeTemplate(name, with_example)).first;
  return found->second;
}

void CopyImage(const std::string& template_image, const std::string& image) {
  std::error_code ec;
  fs::remove_all(image, ec);
  if (ec) {
    // A tree too deep for one host path (folders moved into folders many
    // times over) cannot be removed by path: set it aside instead.
    static int set_aside = 0;
    fs::rename(image, image + ".old-" + std::to_string(++set_aside), ec);
    if (ec) Violated(("cannot remove the last image: " + ec.message()).c_str());
  }
  fs::copy(template_image, image, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) Violated(("cannot copy the template image: " + ec.message()).c_str());
}

void WriteImageFile(const std::string& image, std::string_view device_path,
                    std::string_view bytes) {
  const fs::path path(HostPath(image, device_path));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Violated("cannot write an image file");
}

std::string ReadImageFile(const std::string& image, std::string_view device_path) {
  std::ifstream in(HostPath(image, device_path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool ImageFileExists(const std::string& image, std::string_view device_path) {
  std::error_code ec;
  return fs::exists(HostPath(image, device_path), ec);
}

void Violated(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tes::fuzz
