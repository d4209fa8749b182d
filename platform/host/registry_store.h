// The simulated registry's database (registry.db in the image, SQLite, WAL).
#ifndef TES_PLATFORM_HOST_REGISTRY_STORE_H_
#define TES_PLATFORM_HOST_REGISTRY_STORE_H_

#include <string>

namespace platform::host {

// Opens (creating when missing) the registry database at `db_path`. On failure
// returns false with one line naming the file and the reason.
bool OpenRegistryStore(const std::string& db_path, std::string* error);
// Closes the database and every key handle still open.
void CloseRegistryStore();

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_REGISTRY_STORE_H_
