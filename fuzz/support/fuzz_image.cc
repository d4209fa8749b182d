#include "fuzz/support/fuzz_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/host/device.h"
#include "tools/tesdev/host_files.h"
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

namespace {

// A host entry's status as far as a reset compares it, and whether a later
// change of the entry is sure to show in it. The kernel stamps a change with
// the coarse clock, so a change within the same tick as the last one can keep
// the change time: a status is trusted only when its change time lies before
// the coarse clock read after it was taken.
struct EntryStatus {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec changed {};
  bool trusted = false;

  bool SameAs(const EntryStatus& other) const {
    return device == other.device && inode == other.inode && mode == other.mode &&
           size == other.size && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<EntryStatus> StatusOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  EntryStatus status{info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_ctim};
  const int64_t changed_ns = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
  status.trusted = changed_ns < tesdev::HostFileClockNs();
  return status;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The template as a tree of names, read once.
struct TemplateNode {
  std::string name;
  fs::file_type type = fs::file_type::none;
  fs::perms permissions = fs::perms::none;
  std::vector<TemplateNode> children;
};

TemplateNode ReadTemplateTree(const fs::path& path, std::string name) {
  TemplateNode node;
  node.name = std::move(name);
  const fs::file_status status = fs::symlink_status(path);
  node.type = status.type();
  node.permissions = status.permissions();
  if (node.type != fs::file_type::directory) return node;
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    node.children.push_back(ReadTemplateTree(child, child.filename().string()));
  }
  return node;
}

class ImageResetter {
 public:
  ImageResetter(const std::string& template_image, const std::string& image)
      : template_image_(template_image), image_(image) {}

  // False when something could not be put back in place.
  bool Reset() {
    if (!tree_) tree_ = ReadTemplateTree(template_image_, "");
    return Sync(*tree_, template_image_, image_);
  }

  // Forgets what the image was: the next reset compares every entry.
  void Forget() { seen_.clear(); }

 private:
  bool Sync(const TemplateNode& node, const std::string& from, const std::string& to) {
    const std::optional<EntryStatus> now = StatusOf(to);
    auto seen = seen_.find(to);
    const bool unchanged =
        now && seen != seen_.end() && seen->second.SameAs(*now) &&
        (seen->second.trusted || (node.type == fs::file_type::regular && SameBytes(from, to)));
    if (unchanged && node.type != fs::file_type::directory) {
      return seen->second.trusted || Record(to);
    }
    if (!now || !SameKind(node, now->mode)) {
      if (!Replace(from, to)) return false;
    } else if (node.type == fs::file_type::directory) {
      // An unchanged folder still holds the same names; its files may differ.
      const bool synced = unchanged ? SyncChildren(node, from, to) : SyncFolder(node, from, to);
      if (!synced) return false;
    } else if (!Replace(from, to)) {
      return false;
    }
    return Record(to);
  }

  // A folder whose own status changed: entries the template lacks go, its
  // permissions come back, then every child is compared.
  bool SyncFolder(const TemplateNode& node, const std::string& from, const std::string& to) {
    std::error_code ec;
    std::vector<fs::path> extra;
    for (const auto& entry : fs::directory_iterator(to, ec)) {
      const std::string name = entry.path().filename().string();
      const bool known = std::any_of(node.children.begin(), node.children.end(),
                                     [&](const TemplateNode& child) { return child.name == name; });
      if (!known) extra.push_back(entry.path());
    }
    if (ec) return false;
    for (const auto& path : extra) {
      fs::remove_all(path, ec);
      if (ec) return false;
    }
    fs::permissions(to, node.permissions, ec);
    if (ec) return false;
    return SyncChildren(node, from, to);
  }

  bool SyncChildren(const TemplateNode& node, const std::string& from, const std::string& to) {
    for (const auto& child : node.children) {
      if (!Sync(child, from + "/" + child.name, to + "/" + child.name)) return false;
    }
    return true;
  }

  static bool SameBytes(const std::string& from, const std::string& to) {
    return FileBytes(from) == FileBytes(to);
  }

  static bool SameKind(const TemplateNode& node, mode_t mode) {
    switch (node.type) {
      case fs::file_type::directory: return S_ISDIR(mode);
      case fs::file_type::symlink: return S_ISLNK(mode);
      case fs::file_type::regular: return S_ISREG(mode);
      default: return false;
    }
  }

  // Puts a fresh copy of the template's entry in place of whatever is there.
  bool Replace(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) return false;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return false;
    ForgetBelow(to);
    return true;
  }

  void ForgetBelow(const std::string& path) {
    for (auto it = seen_.lower_bound(path); it != seen_.end();) {
      const std::string& key = it->first;
      if (key.compare(0, path.size(), path) != 0) break;
      if (key.size() > path.size() && key[path.size()] != '/') {
        ++it;
        continue;
      }
      it = seen_.erase(it);
    }
  }

  bool Record(const std::string& path) {
    const std::optional<EntryStatus> now = StatusOf(path);
    if (!now) return false;
    seen_[path] = *now;
    return true;
  }

  std::string template_image_;
  std::string image_;
  std::optional<TemplateNode> tree_;
  std::map<std::string, EntryStatus> seen_;
};

}  // namespace

void ResetImage(const std::string& template_image, const std::string& image) {
  static std::map<std::pair<std::string, std::string>, ImageResetter> resetters;
  auto key = std::make_pair(template_image, image);
  auto found = resetters.find(key);
  if (found == resetters.end()) {
    found = resetters.emplace(key, ImageResetter(template_image, image)).first;
  }
  if (found->second.Reset()) return;
  // What cannot be put back in place (a tree too deep for one host path)
  // goes with the whole image.
  found->second.Forget();
  CopyImage(template_image, image);
  if (!found->second.Reset()) Violated("cannot reset the image");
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
  return FileBytes(HostPath(image, device_path));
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
