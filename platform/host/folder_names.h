// Names of host folders by their case-folded form, for matching a device name
// against a folder's entries without reading the whole folder every time.
//
// A folder read once is remembered with an inotify watch on it, and every
// change the kernel reports (an entry created, deleted or moved, by this
// process or by any other) is applied to the remembered names before they
// are used, so they are always those of the folder as it is now. The
// remembered folder is also checked to be the same folder (device and inode)
// as the path names now. When inotify cannot be used, or its queue overflows,
// the folder is read as it would be without this index.
#ifndef TES_PLATFORM_HOST_FOLDER_NAMES_H_
#define TES_PLATFORM_HOST_FOLDER_NAMES_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// The smallest host name in `folder` whose folded form (FoldName of its
// UTF-16 form) is `folded`; none when the folder holds no such name or
// cannot be read. `folder_info`, when given, is the folder's lstat status as
// just read by the caller.
std::optional<std::string> FindFoldedName(const std::string& folder, const struct stat* folder_info,
                                          const std::u16string& folded);

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_FOLDER_NAMES_H_
