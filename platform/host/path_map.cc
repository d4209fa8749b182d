// Device paths onto host paths inside the image's fs/ folder.
#include "platform/host/path_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/folder_names.h"
#include "platform/platform.h"

namespace platform::host {
namespace {

constexpr size_t kHostNameMax = 255;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The components of a device path with '.' and '..' resolved inside the device.
std::vector<std::u16string> Components(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::u16string_view part = path.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::u16string KeyOf(const std::vector<std::u16string>& parts) {
  if (parts.empty()) return u"\\";
  std::u16string key;
  for (const std::u16string& part : parts) {
    key += u'\\';
    key += FoldName(part);
  }
  return key;
}

// The ASCII characters a device name cannot hold (control characters and
// < > : " |), and the wildcards, as bits of the codes 0-63 and 64-127.
constexpr uint64_t AsciiBit(char16_t c) { return uint64_t{1} << (c & 63); }
constexpr uint64_t kRefusedLow =
    0xFFFFFFFFull | AsciiBit(u'<') | AsciiBit(u'>') | AsciiBit(u':') | AsciiBit(u'"');
constexpr uint64_t kRefusedHigh = AsciiBit(u'|');
constexpr uint64_t kWildcardsLow = AsciiBit(u'*') | AsciiBit(u'?');

// Whether the ASCII character `c` may not stand in a device name.
bool IsRefusedAscii(char16_t c, bool allow_wildcards) {
  const uint64_t refused =
      c < 64 ? kRefusedLow | (allow_wildcards ? 0 : kWildcardsLow) : kRefusedHigh;
  return ((refused >> (c & 63)) & 1) != 0;
}

// True when no character of `name` is one a device name cannot hold
// (IsValidDeviceName without the length limit).
bool HasValidDeviceChars(std::u16string_view name, bool allow_wildcards) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x80) {
      if (IsRefusedAscii(c, allow_wildcards)) return false;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A component of a device path in the forms its lookup needs.
struct Component {
  std::u16string folded;  // FoldName of the name
  std::string host_name;  // the name as given, in UTF-8
};

// A device path mapped through remembered folders only: it maps the same
// while none of those folders changes (their marks). A platform call often
// maps what an earlier call mapped: a source checked and then copied, a
// target folder made and then files copied into it.
struct RecentMapping {
  uint64_t used = 0;       // when it was last kept or used
  uint64_t path_hash = 0;  // PathHash of `path`
  std::u16string path;
  MappedPath mapped;
  struct stat info {};  // the entry's status as its folder holds it
  std::vector<ListingMark> marks;

  bool Holds() const {
    if (marks.empty()) return false;
    for (const ListingMark& mark : marks) {
      if (!ListingIsUnchanged(mark)) return false;
    }
    return true;
  }
};

constexpr size_t kRecentMappings = 8;

struct RecentMappings {
  RecentMapping slots[kRecentMappings];
  uint64_t clock = 0;
  Component component;  // the last name looked up in a recent folder, kept for its capacity
};

RecentMappings& Recent() {
  static RecentMappings recent;
  return recent;
}

// FNV-1a of a device path as given, so that a recent mapping is compared in
// full only when it is likely the one.
uint64_t PathHash(std::u16string_view path) { return HashUnits(path); }

const RecentMapping* FindRecent(std::u16string_view path, uint64_t hash) {
  RecentMappings& recent = Recent();
  for (RecentMapping& slot : recent.slots) {
    if (slot.path_hash == hash && !slot.path.empty() && slot.path == path && slot.Holds()) {
      slot.used = ++recent.clock;
      return &slot;
    }
  }
  return nullptr;
}

// The slot used least recently, given to `path` (its mapping is the caller's
// to fill); never `keep`.
RecentMapping* TakeSlot(std::u16string_view path, uint64_t hash, const RecentMapping* keep) {
  RecentMappings& recent = Recent();
  RecentMapping* slot = nullptr;
  for (RecentMapping& candidate : recent.slots) {
    if (&candidate != keep && (slot == nullptr || candidate.used < slot->used)) slot = &candidate;
  }
  slot->used = ++recent.clock;
  slot->path_hash = hash;
  slot->path.assign(path);
  return slot;
}

// Keeps a mapping in place of the one used least recently.
void KeepRecent(std::u16string_view path, const MappedPath& mapped, const struct stat& info,
                const std::vector<ListingMark>& marks) {
  RecentMapping* slot = TakeSlot(path, PathHash(path), nullptr);
  slot->mapped = mapped;
  slot->info = info;
  slot->marks = marks;
}

// The last component of a path when it is a name below a folder other than
// the root ('\\Folder\\name'), else empty.
std::u16string_view LastName(std::u16string_view path) {
  size_t split = path.size();
  while (split > 0 && !IsSeparator(path[split - 1])) --split;
  if (split < 2) return {};  // no folder, or the root
  const std::u16string_view last = path.substr(split);
  if (last == u"." || last == u"..") return {};
  return last;
}

// The recent mapping of the folder of a path whose last component is `last`.
const RecentMapping* RecentFolderOf(std::u16string_view path, std::u16string_view last) {
  if (last.empty()) return nullptr;
  const std::u16string_view folder = path.substr(0, path.size() - last.size() - 1);
  return FindRecent(folder, PathHash(folder));
}

EntryKind KindOf(const struct stat& info) {
  // A file with a second name may be a file outside fs/ linked in.
  if (S_ISREG(info.st_mode)) return info.st_nlink > 1 ? EntryKind::kForeign : EntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  return EntryKind::kForeign;
}

// Fills `component` from the device name `part`; false (last error 123) for a
// name the device cannot hold.
bool ReadComponent(std::u16string_view part, Component* component) {
  component->host_name = WideToUtf8(part);
  if (!HasValidDeviceChars(part, false) || component->host_name.size() > kHostNameMax) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  component->folded.clear();
  AppendFolded(part, &component->folded);
  return true;
}

// Steps `result`, which maps a folder, into its entry `component`: the host
// path, kind and permission bits of the entry (its name as given when there
// is none). `info` is the folder's status as its parent holds it (unused at
// the root) and becomes the entry's. Returns what the answer rests on.
ListingMark StepInto(const Component& component, bool at_root, struct stat* info,
                     MappedPath* result) {
  ListingMark mark;
  const std::optional<StoredEntry> stored = FindFolderEntry(
      result->host, at_root ? nullptr : info, component.folded, component.host_name, &mark);
  result->parent_host = result->host;
  result->host += '/';
  result->host += stored ? stored->name : component.host_name;
  result->kind = stored ? KindOf(stored->info) : EntryKind::kMissing;
  result->host_mode = stored ? static_cast<uint32_t>(stored->info.st_mode) : 0;
  const struct stat missing {};
  *info = stored ? stored->info : missing;
  return mark;
}

// Maps `path`, whose last component `last` is a name in the folder that
// `folder` maps (a recent mapping that holds): one lookup in that folder.
// The mapping is kept as a recent one when the folder is remembered.
bool MapInRecentFolder(std::u16string_view path, uint64_t hash, std::u16string_view last,
                       const RecentMapping& folder, MappedPath* mapped) {
  Component& component = Recent().component;
  if (!ReadComponent(last, &component)) return false;
  if (folder.mapped.kind != EntryKind::kFolder) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  MappedPath& result = *mapped;
  if (folder.mapped.IsRoot()) {
    result.key.clear();
  } else {
    result.key.assign(folder.mapped.key);
  }
  result.key += u'\\';
  result.key += component.folded;
  result.host.assign(folder.mapped.host);
  result.name.assign(last);
  struct stat info = folder.info;
  const ListingMark mark = StepInto(component, folder.mapped.IsRoot(), &info, &result);
  if (mark.listing != nullptr) {
    RecentMapping* slot = TakeSlot(path, hash, &folder);
    slot->mapped = result;
    slot->info = info;
    slot->marks.assign(folder.marks.begin(), folder.marks.end());
    slot->marks.push_back(mark);
  }
  return true;
}

}  // namespace

uint64_t HashUnits(std::u16string_view text) {
  UnitHash hash;
  for (char16_t unit : text) hash.Add(unit);
  return hash.value();
}

char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

std::u16string FoldName(std::u16string_view name) {
  std::u16string folded;
  AppendFolded(name, &folded);
  return folded;
}

std::u16string FoldName(std::u16string&& name) {
  for (char16_t& c : name) c = FoldChar(c);
  return std::move(name);
}

void AppendFolded(std::u16string_view name, std::u16string* out) {
  const size_t from = out->size();
  out->append(name);
  for (size_t i = from; i < out->size(); ++i) (*out)[i] = FoldChar((*out)[i]);
}

bool IsValidDeviceName(std::u16string_view name, bool allow_wildcards) {
  if (!HasValidDeviceChars(name, allow_wildcards)) return false;
  // ASCII takes one byte a character on the host: no conversion needed to tell.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; });
  return (ascii ? name.size() : WideToUtf8(name).size()) <= kHostNameMax;
}

std::u16string DeviceKey(std::u16string_view device_path) {
  return KeyOf(Components(device_path));
}

bool KeyIsWithin(std::u16string_view key, std::u16string_view folder_key) {
  if (folder_key.size() == 1) return true;  // everything lies below the root
  if (key.size() < folder_key.size() || key.substr(0, folder_key.size()) != folder_key) {
    return false;
  }
  return key.size() == folder_key.size() || key[folder_key.size()] == u'\\';
}

EntryKind HostEntryKind(const std::string& host_path) {
  struct stat info;
  if (lstat(host_path.c_str(), &info) != 0) return EntryKind::kMissing;
  return KindOf(info);
}

MappedPath& ReusedMapping(size_t which) {
  static MappedPath mappings[2];
  return mappings[which & 1];
}

bool MapDevicePath(std::u16string_view device_path, MappedPath* mapped) {
  CountDeviceCall();
  if (DeviceIsOpen()) TakeHostChanges();
  return MapFurtherDevicePath(device_path, mapped);
}

bool MapFurtherDevicePath(std::u16string_view device_path, MappedPath* mapped) {
  if (device_path.empty() || !DeviceIsOpen()) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  const uint64_t hash = PathHash(device_path);
  if (const RecentMapping* recent = FindRecent(device_path, hash)) {
    *mapped = recent->mapped;
    return true;
  }
  const std::u16string_view last = LastName(device_path);
  const RecentMapping* folder = RecentFolderOf(device_path, last);
  if (folder != nullptr) return MapInRecentFolder(device_path, hash, last, *folder, mapped);
  const std::vector<std::u16string> parts = Components(device_path);
  std::vector<Component> components(parts.size());
  MappedPath result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ReadComponent(parts[i], &components[i])) return false;
    result.key += u'\\';
    result.key += components[i].folded;
  }
  if (result.key.empty()) result.key = u"\\";
  struct stat info {};
  result.host = FsRoot();
  result.kind = EntryKind::kFolder;
  result.parent_host = result.host;
  std::vector<ListingMark> marks;
  bool remembered = true;
  for (size_t i = 0; i < components.size(); ++i) {
    if (result.kind != EntryKind::kFolder) {
      SetLastError(kErrorPathNotFound);
      return false;
    }
    const ListingMark mark = StepInto(components[i], i == 0, &info, &result);
    remembered = remembered && mark.listing != nullptr;
    marks.push_back(mark);
    // The folder of the last component, kept too: the next path into the
    // same folder then costs one lookup.
    if (remembered && i + 2 == components.size() && !last.empty()) {
      MappedPath parent = result;
      parent.key = result.key.substr(0, result.key.rfind(u'\\'));
      parent.name = parts[i];
      KeepRecent(device_path.substr(0, device_path.size() - last.size() - 1), parent, info, marks);
    }
  }
  if (!parts.empty()) result.name = parts.back();
  if (remembered) KeepRecent(device_path, result, info, marks);
  *mapped = std::move(result);
  return true;
}

uint32_t ErrorFromErrno(int error_number, uint32_t missing) {
  switch (error_number) {
    case ENOENT: return missing;
    case ENOTDIR: return kErrorPathNotFound;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case ENAMETOOLONG: return kErrorInvalidName;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorAccessDenied;
  }
}

}  // namespace platform::host
