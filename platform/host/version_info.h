// What the version reader of the simulated device shares with the other host
// units: the file it read last stays open, so that a versioned copy, which
// reads a source's version and then copies it, opens the source once.
#ifndef TES_PLATFORM_HOST_VERSION_INFO_H_
#define TES_PLATFORM_HOST_VERSION_INFO_H_

#include <cstdint>
#include <string>

namespace platform::host {

// True when the version reader keeps the file at host path `host` open.
bool KeepsFileReadForVersion(const std::string& host);

// Hands over the descriptor (read-only, at offset 0) of the file at `host`
// that the version reader keeps open, when the file's change stamp is still
// `stamp` (folder_names.h), that is, when it is that file unchanged; -1
// otherwise. The caller closes it.
int TakeFileReadForVersion(const std::string& host, uint64_t stamp);

// Closes the file the version reader keeps open (an image detached).
void ForgetFileReadForVersion();

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_VERSION_INFO_H_
