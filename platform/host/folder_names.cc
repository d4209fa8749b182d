// Folder names and entry status by folded form, kept current through inotify.
#include "platform/host/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/host/descriptor.h"
#include "platform/host/device.h"
#include "platform/host/path_map.h"
#include "platform/host/ready_signal.h"

namespace platform::host {
namespace {

// Folders remembered at most; past it the index starts afresh.
constexpr size_t kMaxFolders = 256;
constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW;
// Writes are watched only in folders where a file's stamp was asked for: a
// copy into a folder would otherwise queue two more events per file.
constexpr uint32_t kWrites = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | kWatchFlags;
// The folder of watched files that is no remembered folder: a watch of its
// own, never one shared with a listing.
constexpr uint32_t kFileEvents = kFolderEvents | kWrites | IN_MASK_CREATE;

// The part of a status that the index keeps current.
struct KeptStatus {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;  // a second name makes a file foreign

  KeptStatus() = default;
  explicit KeptStatus(const struct stat& info)
      : mode(info.st_mode), dev(info.st_dev), ino(info.st_ino), nlink(info.st_nlink) {}
  struct stat AsStat() const {
    struct stat info {};
    info.st_mode = mode;
    info.st_dev = dev;
    info.st_ino = ino;
    info.st_nlink = nlink;
    return info;
  }
};

bool SameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFolder(const KeptStatus& a, const struct stat& b) {
  return a.dev == b.st_dev && a.ino == b.st_ino;
}

// An entry of a remembered folder: its host name and, once looked up since
// it last changed, its status.
struct ListedEntry {
  std::string name;
  bool status_known = false;
  KeptStatus status;
};

// The entries of a remembered folder whose names have one folded form, in
// the byte order of their host names. Nearly every group holds one name:
// the first is kept in place, so that such a group costs no allocation of
// its own and its entry is found without following a pointer.
class FoldGroup {
 public:
  explicit FoldGroup(const std::string& name) : first_{name, false, KeptStatus()} {}

  // The smallest host name of the group.
  ListedEntry& Front() { return first_; }
  const ListedEntry& Front() const { return first_; }

  // The entry of exactly `name`; null when there is none.
  ListedEntry* Named(const std::string& name) {
    if (first_.name == name) return &first_;
    auto at = Position(name);
    return at != more_.end() && at->name == name ? &*at : nullptr;
  }

  // Adds `name` in its place; an entry already there forgets its status.
  void Add(const std::string& name) {
    if (ListedEntry* listed = Named(name)) {
      listed->status_known = false;
    } else if (name < first_.name) {
      more_.insert(more_.begin(), std::move(first_));
      first_ = ListedEntry{name, false, KeptStatus()};
    } else {
      more_.insert(Position(name), ListedEntry{name, false, KeptStatus()});
    }
  }

  // Removes `name`; false when the group is left without entries.
  bool Remove(const std::string& name) {
    if (first_.name != name) {
      auto at = Position(name);
      if (at != more_.end() && at->name == name) more_.erase(at);
      return true;
    }
    if (more_.empty()) return false;
    first_ = std::move(more_.front());
    more_.erase(more_.begin());
    return true;
  }

  template <typename Visit>
  void ForEach(const Visit& visit) const {
    visit(first_);
    for (const ListedEntry& entry : more_) visit(entry);
  }

 private:
  std::vector<ListedEntry>::iterator Position(const std::string& name) {
    return std::lower_bound(more_.begin(), more_.end(), name,
                            [](const ListedEntry& entry, const std::string& wanted) {
                              return entry.name < wanted;
                            });
  }

  ListedEntry first_;
  std::vector<ListedEntry> more_;  // the further names, after first_
};

// Whether every byte of a host name is ASCII: such a name folds byte by
// byte, with no conversion.
bool IsAsciiName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hash of a folded name.
uint64_t FoldedHash(std::u16string_view folded) { return HashUnits(folded); }

// The folded form of the host name `name`, into `folded` (its storage kept):
// an ASCII name folds byte by byte, any other is converted first.
void FoldHostName(std::string_view name, std::u16string* folded) {
  if (!IsAsciiName(name)) {
    *folded = FoldName(Utf8ToWide(name));
    return;
  }
  folded->assign(name.begin(), name.end());
  for (char16_t& c : *folded) c = FoldChar(c);
}

std::u16string FoldHostName(std::string_view name) {
  std::u16string folded;
  FoldHostName(name, &folded);
  return folded;
}

// FoldedHash of the folded form of the host name `name`.
uint64_t HostNameHash(std::string_view name) {
  if (!IsAsciiName(name)) return FoldedHash(FoldHostName(name));
  UnitHash hash;
  for (char c : name) hash.Add(FoldChar(static_cast<char16_t>(c)));
  return hash.value();
}

// Whether the host name `name` folds to `folded`. An ASCII name folds to
// ASCII, and any other name to something that is not.
bool FoldsTo(std::string_view name, std::u16string_view folded) {
  if (!IsAsciiName(name)) return FoldHostName(name) == folded;
  if (name.size() != folded.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (FoldChar(static_cast<char16_t>(name[i])) != folded[i]) return false;
  }
  return true;
}

// Whether two host names have one folded form.
bool FoldAlike(std::string_view a, std::string_view b) {
  if (IsAsciiName(a)) return FoldsTo(b, FoldHostName(a));
  return FoldsTo(a, FoldHostName(b));
}

// The groups of a remembered folder by folded name, in an open-addressing
// table: a lookup reads one slot and the group it points to, where a table of
// nodes would follow three pointers. A group is known by its names, so no
// folded form is kept: a lookup by an exact host name compares that name
// alone, and only another spelling has a name folded to compare.
class FoldTable {
  // Accepts the group that holds the host name, or names of its folded form.
  struct ByName {
    const std::string& name;
    bool operator()(FoldGroup& group) const {
      return group.Named(name) != nullptr || FoldAlike(group.Front().name, name);
    }
  };

 public:
  // The group whose names fold to `folded`; `name` is a host name of that
  // folded form, found without folding when the group holds it. Null when
  // there is none.
  FoldGroup* Find(std::u16string_view folded, const std::string& name) {
    return At(FoldedHash(folded), [&](FoldGroup& group) {
      return group.Named(name) != nullptr || FoldsTo(group.Front().name, folded);
    });
  }

  // The group of the host name `name`'s folded form; null when there is none.
  FoldGroup* FindByName(const std::string& name) { return At(HostNameHash(name), ByName{name}); }

  // Adds the host name `name`; an entry already there forgets its status.
  void Add(const std::string& name) {
    const uint64_t hash = HostNameHash(name);
    const size_t slot = Probe(hash, ByName{name});
    if (slots_[slot].record != kEmpty) {
      records_[slots_[slot].record].group.Add(name);
      return;
    }
    records_.push_back(Record{hash, FoldGroup(name)});
    slots_[slot] = Slot{hash, records_.size() - 1};
    if (records_.size() * 2 > slots_.size()) Grow();
  }

  // Removes the host name `name`, and its group once it holds no other name.
  void Remove(const std::string& name) {
    if (records_.empty()) return;
    const size_t slot = Probe(HostNameHash(name), ByName{name});
    const size_t record = slots_[slot].record;
    if (record == kEmpty || records_[record].group.Remove(name)) return;
    EraseSlot(slot);
    DropRecord(record);
  }

  // Calls visit(folded, group) for every group, in no particular order.
  template <typename Visit>
  void ForEach(const Visit& visit) const {
    std::u16string folded;
    for (const Record& record : records_) {
      FoldHostName(record.group.Front().name, &folded);
      visit(folded, record.group);
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  static constexpr size_t kFirstSlots = 16;

  struct Slot {
    uint64_t hash = 0;
    size_t record = kEmpty;
  };
  struct Record {
    uint64_t hash;
    FoldGroup group;
  };

  template <typename Match>
  FoldGroup* At(uint64_t hash, const Match& match) {
    if (records_.empty()) return nullptr;
    const size_t slot = Probe(hash, match);
    return slots_[slot].record == kEmpty ? nullptr : &records_[slots_[slot].record].group;
  }

  // The slot of the group that `match` accepts among those of `hash`, else
  // the empty slot where it would go.
  template <typename Match>
  size_t Probe(uint64_t hash, const Match& match) {
    if (slots_.empty()) slots_.resize(kFirstSlots);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.record == kEmpty) return at;
      if (slot.hash == hash && match(records_[slot.record].group)) return at;
    }
  }

  // Doubles the slots; records stay where they are.
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.record == kEmpty) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].record != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  // Empties a slot and moves later slots of the same run back, so that every
  // group stays reachable from its home slot without gaps.
  void EraseSlot(size_t hole) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = (hole + 1) & mask; slots_[at].record != kEmpty; at = (at + 1) & mask) {
      const size_t home = slots_[at].hash & mask;
      // The slot may move back when its home does not lie in (hole, at].
      const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
      if (stays) continue;
      slots_[hole] = slots_[at];
      hole = at;
    }
    slots_[hole] = Slot{};
  }

  // Removes a record whose slot is gone, moving the last record into its place.
  void DropRecord(size_t record) {
    const size_t last = records_.size() - 1;
    if (record != last) {
      const size_t mask = slots_.size() - 1;
      size_t at = records_[last].hash & mask;
      while (slots_[at].record != last) at = (at + 1) & mask;
      slots_[at].record = record;
      records_[record] = std::move(records_[last]);
    }
    records_.pop_back();
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::vector<Record> records_;
};

struct FolderListing {
  KeptStatus info;
  int watch = -1;
  bool writes_watched = false;
  // Changes whenever the kernel reports a change in the folder.
  uint64_t version = 0;
  // The folder itself, open, for operations on its entries by name.
  Descriptor handle;
  // Folded name -> the entries whose names fold to it: one lookup finds a
  // device name's entry and its status.
  FoldTable names;
  // Change stamps of the entries asked for.
  std::unordered_map<std::string, uint64_t> stamps;

  void Add(const std::string& name) { names.Add(name); }
  void Remove(const std::string& name) { names.Remove(name); }
  // The entry named `name`, of folded form `folded`; null when there is none.
  ListedEntry* Entry(const std::u16string& folded, const std::string& name) {
    FoldGroup* group = names.Find(folded, name);
    return group == nullptr ? nullptr : group->Named(name);
  }
  ListedEntry* Entry(const std::string& name) {
    FoldGroup* group = names.FindByName(name);
    return group == nullptr ? nullptr : group->Named(name);
  }
};

// Files of one watched folder outside the listings, by name, with their stamps.
struct WatchedFiles {
  std::string folder;
  std::unordered_map<std::string, uint64_t> stamps;
};

// An entry looked up by name alone, as without the index: the exact spelling,
// else the smallest host name of the same folded form.
std::optional<StoredEntry> FindUnindexed(const std::string& folder, const std::u16string& folded,
                                         const std::string& name) {
  StoredEntry entry;
  entry.name = name;
  if (lstat((folder + "/" + entry.name).c_str(), &entry.info) == 0) return entry;
  OpenFolderStream dir(opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* listed = readdir(dir.get())) {
    std::string_view candidate(listed->d_name);
    if (candidate == "." || candidate == "..") continue;
    if (!FoldsTo(candidate, folded)) continue;
    if (!found || candidate < *found) found = std::string(candidate);
  }
  if (!found) return std::nullopt;
  entry.name = *found;
  if (lstat((folder + "/" + entry.name).c_str(), &entry.info) != 0) return std::nullopt;
  return entry;
}

class FolderIndex {
  using Folders = std::map<std::string, FolderListing>;

 public:
  ~FolderIndex() { CloseQueue(); }

  // Reads the queue only when its signal tells that something was queued
  // since the last read: most platform calls find it empty.
  void TakeChanges() {
    LeaveInheritedQueue();
    if (fd_ < 0 || !signal_.Raised()) return;
    signal_.Lower();
    if (!ApplyEvents()) CloseQueue();
  }

  // After a fork the child shares the queue and its watches with the parent:
  // it lets go of them, untouched, and starts its own when it needs one.
  static void MarkInherited() { inherited_ = true; }

  std::optional<StoredEntry> Find(const std::string& folder, const struct stat* folder_info,
                                  const std::u16string& folded, const std::string& name,
                                  ListingMark* mark) {
    FolderListing* listing = ListingOf(folder, folder_info);
    *mark = listing == nullptr ? ListingMark{} : ListingMark{listing, listing->version, structure_};
    if (listing == nullptr) return FindUnindexed(folder, folded, name);
    FoldGroup* group = listing->names.Find(folded, name);
    if (group == nullptr) return std::nullopt;
    // The exact spelling, else the smallest host name of the group.
    ListedEntry* listed = group->Named(name);
    if (listed == nullptr) listed = &group->Front();
    StoredEntry entry;
    entry.name = listed->name;
    if (listed->status_known) {
      entry.info = listed->status.AsStat();
      return entry;
    }
    if (lstat((folder + "/" + entry.name).c_str(), &entry.info) != 0) return std::nullopt;
    listed->status = KeptStatus(entry.info);
    listed->status_known = true;
    entry.info = listed->status.AsStat();
    return entry;
  }

  bool ForEachEntry(const std::string& folder, const struct stat& folder_info,
                    const FolderEntryVisitor& visit) {
    const FolderListing* listing = ListingOf(folder, &folder_info);
    if (listing == nullptr) return false;
    listing->names.ForEach([&](const std::u16string& folded, const FoldGroup& group) {
      group.ForEach([&](const ListedEntry& entry) { visit(folded, entry.name); });
    });
    return true;
  }

  void Remember(const std::string& folder, const std::string& name, const std::u16string& folded,
                const struct stat& info) {
    auto found = FindFolder(folder);
    if (found == folders_.end()) return;
    ListedEntry* listed = found->second.Entry(folded, name);
    if (listed == nullptr) return;
    listed->status = KeptStatus(info);
    listed->status_known = true;
  }

  std::optional<uint64_t> Stamp(const std::string& folder, const std::string& name) {
    auto listing = FindFolder(folder);
    if (listing != folders_.end()) {
      if (!WatchWrites(folder, &listing->second)) return std::nullopt;
      return listing->second.stamps.try_emplace(name, ++last_stamp_).first->second;
    }
    if (!OpenQueue()) return std::nullopt;
    auto watch = file_watch_of_folder_.find(folder);
    if (watch == file_watch_of_folder_.end()) {
      const int added = inotify_add_watch(fd_, folder.c_str(), kFileEvents);
      if (added < 0) return std::nullopt;
      file_watches_[added].folder = folder;
      watch = file_watch_of_folder_.emplace(folder, added).first;
    }
    auto& stamps = file_watches_[watch->second].stamps;
    return stamps.try_emplace(name, ++last_stamp_).first->second;
  }

  uint64_t Changes() const { return changes_; }

  void UseSignal(bool use) {
    use_signal_ = use;
    if (!use) {
      signal_.Stop();
    } else if (fd_ >= 0) {
      // What was queued before the signal started is taken now.
      signal_.Watch(fd_);
      if (!ApplyEvents()) CloseQueue();
    }
  }

  bool Unchanged(const ListingMark& mark) const {
    return mark.listing != nullptr && mark.structure == structure_ &&
           static_cast<const FolderListing*>(mark.listing)->version == mark.version;
  }

  int Handle(const std::string& folder, uint64_t* device) {
    auto found = FindFolder(folder);
    if (found == folders_.end()) return -1;
    if (device != nullptr) *device = static_cast<uint64_t>(found->second.info.dev);
    return found->second.handle.get();
  }

  // Forgets every folder and watch but keeps the queue: closing an inotify
  // instance waits for the kernel to retire its watches (milliseconds), which
  // would otherwise be paid on every attach and detach of an image. Watch
  // numbers are not handed out again by one instance, so an event of a
  // removed watch still in the queue matches nothing.
  void Reset() {
    LeaveInheritedQueue();
    if (fd_ >= 0) {
      for (const auto& [watch, folder] : folder_of_watch_) inotify_rm_watch(fd_, watch);
      for (const auto& [watch, files] : file_watches_) inotify_rm_watch(fd_, watch);
    }
    ForgetAll();
    if (fd_ < 0) return;
    signal_.Lower();
    if (!DrainQueue()) CloseQueue();
  }

  // Forgets everything and closes the queue (it overflowed or cannot be read).
  void CloseQueue() {
    signal_.Stop();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    ForgetAll();
  }

 private:
  void ForgetAll() {
    NoteFolderForgotten();
    folders_.clear();
    folder_of_watch_.clear();
    file_watches_.clear();
    file_watch_of_folder_.clear();
  }

  // Adds the write events to the watch of a remembered folder, before the
  // first stamp of one of its files is handed out. False when the folder's
  // path no longer leads to the watched folder (it moved since the lookup).
  bool WatchWrites(const std::string& folder, FolderListing* listing) {
    if (listing->writes_watched) return true;
    const int watch = inotify_add_watch(fd_, folder.c_str(), kWrites | IN_MASK_ADD | kWatchFlags);
    if (watch != listing->watch) {
      if (watch >= 0 && !folder_of_watch_.count(watch) && !file_watches_.count(watch)) {
        inotify_rm_watch(fd_, watch);
      }
      return false;
    }
    listing->writes_watched = true;
    return true;
  }

  // Reads and drops whatever the queue holds; false when it cannot be read.
  bool DrainQueue() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && errno == EAGAIN;
    }
  }

  bool OpenQueue() {
    LeaveInheritedQueue();
    if (fd_ >= 0) return true;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    if (use_signal_) signal_.Watch(fd_);
    return true;
  }

  void LeaveInheritedQueue() {
    if (!inherited_) return;
    inherited_ = false;
    CloseQueue();  // closes this process's descriptors only; the watches stay the parent's
  }

  // The remembered listing of `folder`, read (and watched) now if need be;
  // null when the folder is no folder or cannot be watched. The root of fs/
  // (no `folder_info`) is the folder it was when remembered as long as no
  // event said otherwise; every other folder must be the one its parent holds.
  FolderListing* ListingOf(const std::string& folder, const struct stat* folder_info) {
    auto found = FindFolder(folder);
    if (found != folders_.end()) {
      if (folder_info == nullptr || SameFolder(found->second.info, *folder_info)) {
        return &found->second;
      }
      Forget(found);
    }
    struct stat info;
    if (folder_info != nullptr) {
      info = *folder_info;
    } else if (lstat(folder.c_str(), &info) != 0) {
      return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) return nullptr;
    return ReadListing(folder, info);
  }

  FolderListing* ReadListing(const std::string& folder, const struct stat& info) {
    if (folders_.size() >= kMaxFolders) Reset();
    if (!OpenQueue()) return nullptr;
    // Watched before it is read, so that no change falls between the two;
    // a change already seen by the read is applied again without harm.
    const int watch = inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
    if (watch < 0) return nullptr;
    DropFileWatch(watch);
    FolderListing listing;
    listing.info = KeptStatus(info);
    listing.watch = watch;
    OpenFolderStream dir(opendir(folder.c_str()));
    struct stat opened;
    if (!dir || fstat(dirfd(dir.get()), &opened) != 0 || !SameFolder(opened, info)) {
      DropWatch(watch);
      return nullptr;
    }
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") listing.Add(std::string(name));
    }
    listing.handle = Descriptor(fcntl(dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
    // A folder remembered under another path (one of its parents has moved)
    // has the same watch, which now serves the new path.
    auto same_watch = folder_of_watch_.find(watch);
    if (same_watch != folder_of_watch_.end()) {
      NoteFolderForgotten();
      folders_.erase(same_watch->second);
    }
    listing.version = ++last_version_;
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
        const std::string entry_name = event.len > 0 ? std::string(name) : std::string();
        ApplyToFiles(event, entry_name);
        ApplyToListing(event, entry_name);
      }
      // Room was left for one more event: the queue was empty when read.
      if (static_cast<size_t>(got) <= sizeof buffer - kLargestEvent) return true;
    }
  }

  void ApplyToListing(const struct inotify_event& event, const std::string& name) {
    auto folder = folder_of_watch_.find(event.wd);
    if (folder == folder_of_watch_.end()) return;
    auto listing = FindFolder(folder->second);
    if (listing == folders_.end()) return;
    if (event.mask & kSelfEvents) {
      Forget(listing);
      return;
    }
    if (name.empty()) return;  // the folder's own status is kept by its parent
    listing->second.version = ++last_version_;
    Restamp(&listing->second.stamps, name);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      listing->second.Add(name);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      listing->second.Remove(name);
    } else if (event.mask & IN_ATTRIB) {
      if (ListedEntry* listed = listing->second.Entry(name)) listed->status_known = false;
    }
  }

  void ApplyToFiles(const struct inotify_event& event, const std::string& name) {
    auto watched = file_watches_.find(event.wd);
    if (watched == file_watches_.end()) return;
    if (event.mask & kSelfEvents) {
      DropFileWatch(event.wd);
      return;
    }
    Restamp(&watched->second.stamps, name);
  }

  void Restamp(std::unordered_map<std::string, uint64_t>* stamps, const std::string& name) {
    if (stamps->empty()) return;
    auto stamp = stamps->find(name);
    if (stamp == stamps->end()) return;
    stamp->second = ++last_stamp_;
    ++changes_;
  }

  // folders_.find(folder), answered from the last two folders found while
  // none was forgotten since (no iterator of the map is lost otherwise): a
  // copy asks for its source's and its target's folder in turn.
  Folders::iterator FindFolder(const std::string& folder) {
    for (const FoundFolder& found : found_) {
      if (found.structure == structure_ && found.at->first == folder) return found.at;
    }
    auto at = folders_.find(folder);
    if (at != folders_.end()) {
      found_[next_found_] = FoundFolder{structure_, at};
      next_found_ ^= 1;
    }
    return at;
  }

  // Before remembered folders are dropped: their marks and stamps no longer hold.
  void NoteFolderForgotten() {
    ++changes_;
    ++structure_;
  }

  void Forget(Folders::iterator listing) {
    if (listing == folders_.end()) return;
    NoteFolderForgotten();
    DropWatch(listing->second.watch);
    folders_.erase(listing);
  }

  void DropWatch(int watch) {
    folder_of_watch_.erase(watch);
    if (fd_ >= 0) inotify_rm_watch(fd_, watch);
  }

  // Forgets the watched files of a watch that a folder listing now uses
  // with other events; they are watched afresh (or looked at) when next asked.
  void DropFileWatch(int watch) {
    auto watched = file_watches_.find(watch);
    if (watched == file_watches_.end()) return;
    ++changes_;
    file_watch_of_folder_.erase(watched->second.folder);
    file_watches_.erase(watched);
  }

  static inline bool inherited_ = false;
  int fd_ = -1;
  bool use_signal_ = true;
  ReadySignal signal_;
  struct FoundFolder {
    uint64_t structure = UINT64_MAX;  // structure_ when found; never a current one at first
    Folders::iterator at;
  };
  Folders folders_;
  FoundFolder found_[2];
  size_t next_found_ = 0;
  std::unordered_map<int, std::string> folder_of_watch_;
  std::unordered_map<int, WatchedFiles> file_watches_;
  std::unordered_map<std::string, int> file_watch_of_folder_;
  // Stamps only grow, also across resets, so that no stamp is ever handed out twice.
  uint64_t last_stamp_ = 0;
  // Grows whenever a handed-out stamp moves or may have gone (HostStampChangeCount).
  uint64_t changes_ = 0;
  // Grows whenever a remembered folder is forgotten, so that no mark of one
  // can outlive it; versions of the folders only grow.
  uint64_t structure_ = 0;
  uint64_t last_version_ = 0;
};

FolderIndex& Index() {
  static FolderIndex index;
  static const bool fork_noted = [] {
    pthread_atfork(nullptr, nullptr, &FolderIndex::MarkInherited);
    return true;
  }();
  (void)fork_noted;
  return index;
}

}  // namespace

void TakeHostChanges() { Index().TakeChanges(); }

std::optional<StoredEntry> FindFolderEntry(const std::string& folder,
                                           const struct stat* folder_info,
                                           const std::u16string& folded, const std::string& name,
                                           ListingMark* mark) {
  return Index().Find(folder, folder_info, folded, name, mark);
}

bool ListingIsUnchanged(const ListingMark& mark) { return Index().Unchanged(mark); }

bool ForEachFolderEntry(const std::string& folder, const struct stat& folder_info,
                        const FolderEntryVisitor& visit) {
  return Index().ForEachEntry(folder, folder_info, visit);
}

void RememberEntryStatus(const std::string& folder, const std::string& name,
                         const std::u16string& folded, const struct stat& info) {
  Index().Remember(folder, name, folded, info);
}

std::optional<uint64_t> HostFileStamp(const std::string& folder, const std::string& name) {
  return Index().Stamp(folder, name);
}

uint64_t HostStampChangeCount() { return Index().Changes(); }

int FolderHandle(const std::string& folder, uint64_t* device) {
  return Index().Handle(folder, device);
}

void UseHostChangeSignal(bool use) { Index().UseSignal(use); }

void ResetFolderIndex() { Index().Reset(); }

}  // namespace platform::host
