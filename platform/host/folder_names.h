// Host folders as the device last saw them: the names of each folder by their
// case-folded form and the status of the entries looked up in it, so that
// matching a device path costs no system call per component, and change
// stamps of single files, so that what was read from them can be kept.
//
// A folder read once is remembered with an inotify watch on it, and every
// change the kernel reports (an entry created, deleted, moved or given other
// permissions, and in folders where a file's stamp was asked for, written,
// by this process or by any other) is applied before the next lookup, so the
// remembered folders are always those on the host as they were when the
// current platform call took the changes (TakeHostChanges).
// Each remembered folder is also checked to be the folder (device and inode)
// that its parent now holds under that name. When inotify cannot be used, or
// its queue overflows, folders are read as they would be without this index.
//
// Single host files outside fs/ (the image's attributes.json) are watched the
// same way: a change stamp tells their reader whether to look at them again.
#ifndef TES_PLATFORM_HOST_FOLDER_NAMES_H_
#define TES_PLATFORM_HOST_FOLDER_NAMES_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// An entry of a host folder: its host name and its lstat status. Only the
// mode, device and inode of `info` are kept current, never size or times.
struct StoredEntry {
  std::string name;
  struct stat info {};
};

// Takes the changes the kernel reported since the last call, in one read of
// the queue. Every platform call that looks up paths or reads a watched
// file's stamp takes them first; what it then finds holds for that call.
void TakeHostChanges();

// The remembered folder that answered a lookup, and its version then; no
// folder when the folder was looked at directly (it is not remembered).
struct ListingMark {
  const void* listing = nullptr;
  uint64_t version = 0;
  uint64_t structure = 0;
};
// True while the answer a mark stands for holds: the folder is still
// remembered and no change was reported in it since.
bool ListingIsUnchanged(const ListingMark& mark);

// The entry of `folder` that matches a device name without regard to case:
// the exact spelling `name` (UTF-8) when present, else the smallest host name
// whose folded form (FoldName of its UTF-16 form) is `folded`, the name's
// own folded form; none when the folder holds no such entry or cannot be
// read. `folder_info` is the folder's status as its parent holds it, or null
// for the root of fs/. `mark` tells what the answer rests on.
std::optional<StoredEntry> FindFolderEntry(const std::string& folder,
                                           const struct stat* folder_info,
                                           const std::u16string& folded, const std::string& name,
                                           ListingMark* mark);

// Calls `visit` with the folded form (as FindFolderEntry matches it) and the
// host name of every entry of `folder`, in no particular order, from its
// remembered listing, which is read (and watched) now if need be.
// `folder_info` is the status of the folder the caller holds open: a listing
// of another folder under that path is read afresh. False, with nothing
// visited, when the folder cannot be remembered.
using FolderEntryVisitor = std::function<void(const std::u16string& folded, const std::string& name)>;
bool ForEachFolderEntry(const std::string& folder, const struct stat& folder_info,
                        const FolderEntryVisitor& visit);

// Remembers the status of `name` (whose folded form is `folded`) in
// `folder` that the caller has just read (a search reads every match), when
// that folder is remembered.
void RememberEntryStatus(const std::string& folder, const std::string& name,
                         const std::u16string& folded, const struct stat& info);

// Change stamp of the host file `name` in `folder`: it differs from every
// earlier stamp once the file was created, written, replaced, removed or
// given other permissions, or its folder moved. For a file in a device folder
// the folder must have been looked up in the same call (MapDevicePath). None
// when the file cannot be watched; the caller must then look at the file
// itself on every use. Writes through another hard link from outside fs/,
// or through a shared memory map, are not seen.
std::optional<uint64_t> HostFileStamp(const std::string& folder, const std::string& name);

// A count that grows whenever a change the index takes moves a stamp it
// handed out, or it forgets watches (an image attached or detached
// included). While it stays the same, every stamp HostFileStamp handed out
// is still the file's stamp.
uint64_t HostStampChangeCount();

// An open descriptor of the remembered folder `folder`, for operations on its
// entries by name (openat and the like), so that they reach the folder the
// lookup found even should its path change meanwhile; -1 when the folder is
// not remembered. Only for the folder of an entry mapped in the current
// platform call, and only until the next TakeHostChanges.
// `device` (when given) receives the file system the folder is on.
int FolderHandle(const std::string& folder, uint64_t* device = nullptr);

// Whether the queue is read only when its io_uring signal shows something
// queued (the default, where io_uring can be used) or on every call, as
// without io_uring; for tests of both ways.
void UseHostChangeSignal(bool use);

// Forgets every folder and watch (an image attached or detached).
void ResetFolderIndex();

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_FOLDER_NAMES_H_
