// Named properties read as string values below a registry root key under
// HKEY_LOCAL_MACHINE, cached for the rest of the process by name and root key.
#ifndef TES_PROPERTIES_PROPERTY_STORE_H_
#define TES_PROPERTIES_PROPERTY_STORE_H_

#include <string>
#include <string_view>

namespace tes {

constexpr std::string_view kDefaultRootKey = "Software\\Corvanta\\Tessarine";

// Reads the property `name` below the root key: 1 with *value set when it is a
// plain string (type 1) of at most 259 characters, else 0. "CURRENT_DIRECTORY"
// reads the value "InstallDir". A value once read is remembered under the asked
// name and the current root key (both without regard to ASCII letter case) and
// is returned again without asking the registry, even after the registry
// changed; a failed lookup is not remembered. While the root key is longer
// than 259 characters every lookup fails.
int GetProperty(std::string_view name, std::string* value);
// Moves the property store to another key below HKEY_LOCAL_MACHINE; the path
// is kept whole. Values read under earlier root keys stay remembered.
void SetRootKey(std::string_view root_key);
const std::string& GetRootKey();
// Back to the default root key with an empty cache.
void ResetPropertyStore();

}  // namespace tes

#endif  // TES_PROPERTIES_PROPERTY_STORE_H_
