// Named properties read as string values below a registry root key under
// HKEY_LOCAL_MACHINE, cached by name and root key.
#ifndef TES_PROPERTIES_PROPERTY_STORE_H_
#define TES_PROPERTIES_PROPERTY_STORE_H_

#include <string>
#include <string_view>

namespace tes {

constexpr std::string_view kDefaultRootKey = "Software\\Corvanta\\Tessarine";

// Reads the property `name` ("CURRENT_DIRECTORY" reads "InstallDir") below the
// root key; 1 with *value set when found as a plain string, else 0.
int GetProperty(std::string_view name, std::string* value);
// Moves the property store to another key below HKEY_LOCAL_MACHINE.
void SetRootKey(std::string_view root_key);
const std::string& GetRootKey();
// Back to the default root key with an empty cache.
void ResetPropertyStore();

}  // namespace tes

#endif  // TES_PROPERTIES_PROPERTY_STORE_H_
