// Folder names by folded form, kept current through inotify.
#include "platform/host/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/path_map.h"

namespace platform::host {
namespace {

// Folders remembered at most; past it the index starts afresh.
constexpr size_t kMaxFolders = 256;
constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FolderListing {
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;
  // Folded name -> the host names that fold to it.
  std::unordered_map<std::u16string, std::set<std::string>> names;

  void Add(const std::string& name) { names[FoldName(Utf8ToWide(name))].insert(name); }
  void Remove(const std::string& name) {
    auto found = names.find(FoldName(Utf8ToWide(name)));
    if (found == names.end()) return;
    found->second.erase(name);
    if (found->second.empty()) names.erase(found);
  }
};

class FolderIndex {
 public:
  ~FolderIndex() { Reset(); }

  std::optional<std::string> Find(const std::string& folder, const struct stat* folder_info,
                                  const std::u16string& folded) {
    struct stat info;
    if (folder_info != nullptr) {
      info = *folder_info;
    } else if (lstat(folder.c_str(), &info) != 0) {
      return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    if (!ApplyEvents()) Reset();
    FolderListing* listing = Listing(folder, info);
    if (listing == nullptr) return ScanFor(folder, folded);
    auto found = listing->names.find(folded);
    if (found == listing->names.end()) return std::nullopt;
    return *found->second.begin();
  }

 private:
  // The remembered listing of `folder`, read (and watched) now if need be;
  // null when the folder cannot be watched.
  FolderListing* Listing(const std::string& folder, const struct stat& info) {
    auto found = folders_.find(folder);
    if (found != folders_.end()) {
      if (found->second.device == info.st_dev && found->second.inode == info.st_ino) {
        return &found->second;
      }
      Forget(found);
    }
    if (folders_.size() >= kMaxFolders) Reset();
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return nullptr;
    // Watched before it is read, so that no change falls between the two;
    // a change already seen by the read is applied again without harm.
    const int watch = inotify_add_watch(fd_, folder.c_str(), kWatchedEvents);
    if (watch < 0) return nullptr;
    FolderListing listing;
    listing.device = info.st_dev;
    listing.inode = info.st_ino;
    listing.watch = watch;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    struct stat opened;
    if (!dir || fstat(dirfd(dir.get()), &opened) != 0 || opened.st_ino != info.st_ino ||
        opened.st_dev != info.st_dev) {
      DropWatch(watch);
      return nullptr;
    }
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") listing.Add(std::string(name));
    }
    // A folder remembered under another path (one of its parents has moved)
    // has the same watch, which now serves the new path.
    auto same_watch = folder_of_watch_.find(watch);
    if (same_watch != folder_of_watch_.end()) folders_.erase(same_watch->second);
    folder_of_watch_[watch] = folder;
    return &folders_.insert_or_assign(folder, std::move(listing)).first->second;
  }

  // Applies the queued changes; false when the queue overflowed or cannot be read.
  bool ApplyEvents() {
    if (fd_ < 0) return true;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (got == 0) return false;
      for (ssize_t at = 0; at < got;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) return false;
        Apply(event, event.len > 0 ? std::string(name) : std::string());
      }
      // Room was left for one more event: the queue was empty when read.
      if (static_cast<size_t>(got) <= sizeof buffer - kLargestEvent) return true;
    }
  }

  void Apply(const struct inotify_event& event, const std::string& name) {
    auto folder = folder_of_watch_.find(event.wd);
    if (folder == folder_of_watch_.end()) return;
    auto listing = folders_.find(folder->second);
    if (listing == folders_.end()) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      Forget(listing);
    } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      listing->second.Add(name);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      listing->second.Remove(name);
    }
  }

  // Reads the folder for the one name, as without the index.
  static std::optional<std::string> ScanFor(const std::string& folder, const std::u16string& folded) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view candidate(entry->d_name);
      if (candidate == "." || candidate == "..") continue;
      if (FoldName(Utf8ToWide(candidate)) != folded) continue;
      if (!found || candidate < *found) found = std::string(candidate);
    }
    return found;
  }

  void Forget(std::map<std::string, FolderListing>::iterator listing) {
    if (listing == folders_.end()) return;
    DropWatch(listing->second.watch);
    folders_.erase(listing);
  }

  void DropWatch(int watch) {
    folder_of_watch_.erase(watch);
    if (fd_ >= 0) inotify_rm_watch(fd_, watch);
  }

  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    folders_.clear();
    folder_of_watch_.clear();
  }

  int fd_ = -1;
  std::map<std::string, FolderListing> folders_;
  std::unordered_map<int, std::string> folder_of_watch_;
};

FolderIndex& Index() {
  static FolderIndex index;
  return index;
}

}  // namespace

std::optional<std::string> FindFoldedName(const std::string& folder, const struct stat* folder_info,
                                          const std::u16string& folded) {
  return Index().Find(folder, folder_info, folded);
}

}  // namespace platform::host
