// Directory search of the simulated device and the split of file times.
//
// A search lists its folder once when it starts, in the byte order of the host
// names, and reads each match's details when it is handed out; entries that
// are gone by then are passed over. Host names the device could not address
// (holding a backslash, ':', '*' and the like) and foreign entries (path_map.h) are
// never listed. File times are UTC, and FileTimeToSystemTime splits them
// without any time zone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/descriptor.h"
#include "platform/host/device.h"
#include "platform/host/entry_marks.h"
#include "platform/host/folder_names.h"
#include "platform/host/path_map.h"
#include "platform/platform.h"

namespace platform {

// A search holds its folder open: the details of each match are read from
// the folder it listed.
struct Search {
  host::MappedPath folder;
  host::OpenFolderStream dir;
  std::vector<std::string> names;  // host names of the matches, in order
  size_t next = 0;
  host::MappedPath entry;  // the match handed out last, kept for its buffers
  std::u16string folded;   // its folded name, likewise
};

namespace {

using host::EntryKind;
using host::MappedPath;

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;  // 1970-01-01 UTC
constexpr uint64_t kTicksPerSecond = 10000000ULL;
constexpr uint64_t kTicksPerDay = 86400ULL * kTicksPerSecond;
constexpr int64_t kDaysFrom1601To1970 = 134774;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Win32 wildcard match of folded texts: '*' any run of characters, '?' one
// character, and a final ".*" also matches a name that ends there, so "*.*"
// matches every name and "readme.*" matches "readme".
bool MatchesFrom(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*" || pattern == u"*.*") return true;  // every name, as below
  if (MatchesFrom(pattern, name)) return true;
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
         MatchesFrom(pattern.substr(0, pattern.size() - 2), name);
}

// A host time as a device file time: 0 before 1601, and past the largest
// file time (beyond the year 30000, which some host file systems keep) a
// value that FileTimeToSystemTime refuses, never a wrapped one.
uint64_t FileTimeOf(const struct statx_timestamp& stamp) {
  constexpr int64_t kLastSecond = (INT64_MAX - static_cast<int64_t>(kUnixEpochAsFileTime)) /
                                      static_cast<int64_t>(kTicksPerSecond) -
                                  1;
  if (stamp.tv_sec < -static_cast<int64_t>(kUnixEpochAsFileTime / kTicksPerSecond)) return 0;
  if (stamp.tv_sec > kLastSecond) return UINT64_MAX;
  const int64_t ticks = stamp.tv_sec * static_cast<int64_t>(kTicksPerSecond) + stamp.tv_nsec / 100;
  return static_cast<uint64_t>(ticks + static_cast<int64_t>(kUnixEpochAsFileTime));
}

// Completes the mapping of an entry of the searched folder, whose name and
// folded name are set, as far as its attributes need it: kind, permission
// bits and comparison key.
void CompleteEntry(const MappedPath& folder, const std::u16string& folded, EntryKind kind,
                   uint32_t host_mode, MappedPath* entry) {
  entry->host_mode = host_mode;
  entry->kind = kind;
  entry->key.assign(folder.IsRoot() ? u"" : folder.key);
  entry->key += u'\\';
  entry->key += folded;
}

// Fills `data` with the search's next match that still exists.
bool FillNext(Search* search, FindData* data) {
  while (search->next < search->names.size()) {
    const std::string& host_name = search->names[search->next++];
    struct statx info;
    if (!search->dir || statx(dirfd(search->dir.get()), host_name.c_str(), AT_SYMLINK_NOFOLLOW,
                              STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
      continue;
    }
    EntryKind kind = S_ISDIR(info.stx_mode)                           ? EntryKind::kFolder
                     : S_ISREG(info.stx_mode) && info.stx_nlink == 1 ? EntryKind::kFile
                                                                      : EntryKind::kForeign;
    if (kind == EntryKind::kForeign) continue;
    struct stat status {};
    status.st_mode = info.stx_mode;
    status.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
    status.st_ino = info.stx_ino;
    status.st_nlink = info.stx_nlink;
    MappedPath& entry = search->entry;
    entry.name = host::Utf8ToWide(host_name);
    std::u16string& folded = search->folded;
    folded.clear();
    host::AppendFolded(entry.name, &folded);
    host::RememberEntryStatus(search->folder.host, host_name, folded, status);
    CompleteEntry(search->folder, folded, kind, info.stx_mode, &entry);
    const uint64_t size = kind == EntryKind::kFile ? info.stx_size : 0;
    data->attributes = host::EntryAttributes(entry);
    data->last_write_time = FileTimeOf(info.stx_mtime);
    data->last_access_time = FileTimeOf(info.stx_atime);
    data->creation_time =
        (info.stx_mask & STATX_BTIME) ? FileTimeOf(info.stx_btime) : data->last_write_time;
    data->size_high = static_cast<uint32_t>(size >> 32);
    data->size_low = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    data->name.assign(entry.name);
    return true;
  }
  return false;
}

// The folder at `folder` opened for reading, never through a link.
DIR* OpenFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close(fd);
  return dir;
}

// Host names in the open folder `dir` (at host path `folder`) that the
// device can address and that match the folded pattern, in byte order. The
// names come from the folder index where it remembers the folder, so that a
// folder searched and then looked up in is read once.
std::vector<std::string> MatchingNames(const std::string& folder, DIR* dir,
                                       const std::u16string& pattern) {
  std::vector<std::string> names;
  // Folding changes neither whether a name is valid nor its host length.
  auto keep = [&](const std::u16string& folded, const std::string& name) {
    if (host::IsValidDeviceName(folded, false) && folded.find(u'\\') == std::u16string::npos &&
        WildcardMatch(pattern, folded)) {
      names.push_back(name);
    }
  };
  struct stat opened;
  if (fstat(dirfd(dir), &opened) != 0 || !host::ForEachFolderEntry(folder, opened, keep)) {
    names.clear();
    while (const dirent* entry = readdir(dir)) {
      const std::string name(entry->d_name);
      if (name == "." || name == "..") continue;
      keep(host::FoldName(host::Utf8ToWide(name)), name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Search* FindFirstFile(const std::u16string& pattern, FindData* data) {
  if (data == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  size_t split = pattern.size();
  while (split > 0 && !IsSeparator(pattern[split - 1])) --split;
  const std::u16string folder_path = split > 0 ? pattern.substr(0, split) : u"\\";
  const std::u16string name_pattern = pattern.substr(split);
  auto search = std::make_unique<Search>();
  if (!host::MapDevicePath(folder_path, &search->folder)) return nullptr;
  if (search->folder.kind != EntryKind::kFolder) {
    SetLastError(kErrorPathNotFound);
    return nullptr;
  }
  if (!host::IsValidDeviceName(name_pattern, true)) {
    SetLastError(kErrorInvalidName);
    return nullptr;
  }
  if (name_pattern.empty() || name_pattern == u"." || name_pattern == u"..") {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  search->dir.reset(OpenFolder(search->folder.host));
  if (search->dir) {
    search->names =
        MatchingNames(search->folder.host, search->dir.get(), host::FoldName(name_pattern));
  }
  if (!FillNext(search.get(), data)) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  return search.release();
}

bool FindNextFile(Search* search, FindData* data) {
  host::CountDeviceCall();
  if (search == nullptr || data == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  host::TakeHostChanges();
  if (!FillNext(search, data)) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  return true;
}

bool FindClose(Search* search) {
  if (search == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  delete search;
  return true;
}

bool FileTimeToSystemTime(uint64_t file_time, SystemTime* time) {
  if (time == nullptr || file_time > 0x7FFFFFFFFFFFFFFFULL) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const uint64_t days_since_1601 = file_time / kTicksPerDay;
  const uint64_t ticks_of_day = file_time % kTicksPerDay;
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  const int64_t z = static_cast<int64_t>(days_since_1601) - kDaysFrom1601To1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  time->year = static_cast<uint16_t>(year);
  time->month = static_cast<uint16_t>(month);
  time->day = static_cast<uint16_t>(day);
  time->day_of_week = static_cast<uint16_t>((days_since_1601 + 1) % 7);  // 1601-01-01: Monday
  time->hour = static_cast<uint16_t>(ticks_of_day / (3600 * kTicksPerSecond));
  time->minute = static_cast<uint16_t>(ticks_of_day / (60 * kTicksPerSecond) % 60);
  time->second = static_cast<uint16_t>(ticks_of_day / kTicksPerSecond % 60);
  time->milliseconds = static_cast<uint16_t>(ticks_of_day % kTicksPerSecond / 10000);
  return true;
}

}  // namespace platform
