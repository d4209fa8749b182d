// The simulated registry's database (registry.db in the image, SQLite, WAL).
//
// The registry calls of platform/platform.h act on the store opened here.
// Key and value names are matched without regard to the case of ASCII and
// Latin-1 letters and keep the case they were created with; subkeys and
// values are enumerated in the order of their folded names.
#ifndef TES_PLATFORM_HOST_REGISTRY_STORE_H_
#define TES_PLATFORM_HOST_REGISTRY_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::host {

// Opens (creating when missing) the registry database at `db_path`. On failure
// returns false with one line naming the file and the reason; a file that is
// damaged or not a registry database is left as it was.
bool OpenRegistryStore(const std::string& db_path, std::string* error);
// Closes the database and every key handle still open.
void CloseRegistryStore();

// A key or value name in the form names are compared and ordered by: ASCII
// and Latin-1 letters in upper case.
std::u16string FoldRegistryName(std::u16string_view name);

// Status of a call on a key that has been deleted since it was opened.
constexpr int32_t kErrorKeyDeleted = 1018;
// Status of a call that the database could not carry out (busy, I/O error)
// or found damaged.
constexpr int32_t kErrorRegistryIoFailed = 1016;
constexpr int32_t kErrorRegistryCorrupt = 1015;

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_REGISTRY_STORE_H_
