// File operations of the simulated device that the other host units share
// beyond platform/platform.h.
#ifndef TES_PLATFORM_HOST_FILES_H_
#define TES_PLATFORM_HOST_FILES_H_

#include <string>
#include <string_view>

#include "platform/host/path_map.h"

namespace platform::host {

// Replaces the content of the file at `path` (creating it) with `bytes`, all
// or nothing: the bytes go to a new file beside it that then takes its place.
// Fails as OpenFileForWrite does (3, 5, 32, 123) and with 112 for a full disk.
bool ReplaceFileContents(const std::u16string& path, std::string_view bytes);

// Removes a file as the device system itself does, regardless of its
// read-only bit or of a program holding it; false when there is no such file.
bool RemoveFileAsSystem(const std::u16string& path);

// Checks that a file may be opened for writing: not a folder or a foreign
// entry (5), not read-only (5), not in use (32). Missing files pass.
bool MayWriteEntry(const MappedPath& entry);

// Gives a file that shares its data with another image (a hard link of a
// throwaway copy, see SetFilesMayBeShared) a copy of its own, with the same
// bits and times, before it is changed in place: written, appended to or
// given other permissions. Does nothing for other files or while files are
// not shared. False (last error set) when the copy could not be made.
bool OwnFileData(const MappedPath& entry);
// Host permission bits for a file created now.
unsigned NewFileMode();

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_FILES_H_
