// The SQLite file layer under registry.db: the system's default one, except
// that the two writes of each WAL frame (its 24-byte header, then its page
// right after it) reach the file as one write. A commit of one registry value
// then costs one write call instead of two; nothing is held back past the
// call that completes the frame, so a killed process loses no committed
// change (a frame cut short is ignored by recovery, as ever).
#ifndef TES_PLATFORM_HOST_REGISTRY_VFS_H_
#define TES_PLATFORM_HOST_REGISTRY_VFS_H_

namespace platform::host {

// Name to open registry.db with (sqlite3_open_v2); the layer is registered
// on the first call. Null when it could not be registered.
const char* RegistryVfsName();

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_REGISTRY_VFS_H_
