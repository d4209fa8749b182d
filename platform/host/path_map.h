// Device paths onto the host: where a device path lies inside the image's fs/.
//
// Separators are '\' and '/'; a path not beginning with one is taken from the
// root. '.' and '..' are resolved inside the device ('..' at the root stays
// there), so no path reaches outside fs/. Each component is matched against
// the entries of its folder without regard to case (ASCII and Latin-1, on the
// UTF-16 forms); an exact spelling wins over other spellings, and among those
// the smallest host name. A name not found keeps the case given.
//
// Symbolic links, sockets, pipes, device nodes and files with more than one
// hard link (which may be files outside fs/ linked in) inside fs/ are foreign
// entries: the device never reaches through them or into them. Looked up they
// are missing; a file or folder cannot be created in their place (5).
#ifndef TES_PLATFORM_HOST_PATH_MAP_H_
#define TES_PLATFORM_HOST_PATH_MAP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

enum class EntryKind { kMissing, kFile, kFolder, kForeign };

// A device path mapped onto the host.
struct MappedPath {
  std::string host;           // host path of the entry (existing names as stored)
  std::string parent_host;    // host path of its folder (the entry itself for the root)
  std::u16string key;         // comparison form: "\NAME\NAME", "\" for the root
  std::u16string name;        // last component as given, "" for the root
  EntryKind kind = EntryKind::kMissing;
  // Host permission bits of the entry when it was mapped (0 when missing).
  uint32_t host_mode = 0;

  bool IsRoot() const { return key.size() == 1; }
  // The entry's name in its host folder ("" for the root).
  std::string HostName() const {
    return host.size() > parent_host.size() ? host.substr(parent_host.size() + 1) : std::string();
  }
  bool Exists() const { return kind == EntryKind::kFile || kind == EntryKind::kFolder; }
};

// Maps a device path. Fails with last error 123 for a name the device cannot
// hold (control characters, < > : " | ? *, a lone surrogate, more than 255
// bytes on the host) and 3 for an empty path or when a folder on the way is
// missing or is not a folder.
// Takes the host changes reported since the last call first (folder_names.h).
bool MapDevicePath(std::u16string_view device_path, MappedPath* mapped);
// As MapDevicePath, for a further path of the same platform call: the changes
// taken when the call mapped its first path hold for this one too.
bool MapFurtherDevicePath(std::u16string_view device_path, MappedPath* mapped);

// Mappings kept from call to call for their buffers: a platform call that
// maps into these rather than into mappings of its own allocates nothing
// once paths as long were mapped. `which` is 0 or 1, for the call's first
// and second path. Only for calls that make no other platform call while
// they use them.
MappedPath& ReusedMapping(size_t which);

// Comparison form of a device path by its text alone: separators as '\', '.'
// and '..' resolved inside the device, letters folded as FoldName does.
std::u16string DeviceKey(std::u16string_view device_path);
// True when `key` is `folder_key` or lies below it.
bool KeyIsWithin(std::u16string_view key, std::u16string_view folder_key);

// FNV-1a over UTF-16 code units, fed one unit at a time.
class UnitHash {
 public:
  void Add(char16_t unit) { value_ = (value_ ^ unit) * 1099511628211ull; }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 14695981039346656037ull;
};
// UnitHash of every unit of `text`.
uint64_t HashUnits(std::u16string_view text);

// A character as FoldName folds it: ASCII and Latin-1 letters in upper case.
char16_t FoldChar(char16_t c);
// A name with ASCII and Latin-1 letters in upper case, for matching.
std::u16string FoldName(std::u16string_view name);
// FoldName of a name that is given up: folded where it lies.
std::u16string FoldName(std::u16string&& name);
// Appends FoldName(name) to `out`.
void AppendFolded(std::u16string_view name, std::u16string* out);
// True when `name` may be a component of a device path; `allow_wildcards`
// admits '*' and '?' (the last component of a search pattern).
bool IsValidDeviceName(std::u16string_view name, bool allow_wildcards);

// Kind of the host entry at `host_path`, symbolic links not followed.
EntryKind HostEntryKind(const std::string& host_path);

// Win32 code for a failed host call's errno; `missing` is used for ENOENT.
uint32_t ErrorFromErrno(int error_number, uint32_t missing);

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_PATH_MAP_H_
