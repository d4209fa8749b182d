// Simulated device registry (to be built): every call fails for now.
#include "platform/host/registry_store.h"
#include "platform/platform.h"

namespace platform {
namespace host {
bool OpenRegistryStore(const std::string&, std::string*) { return true; }
void CloseRegistryStore() {}
}  // namespace host

int32_t RegOpenKeyEx(RegKey, const std::u16string&, uint32_t, RegKey*) { return 2; }
int32_t RegCreateKeyEx(RegKey, const std::u16string&, uint32_t, RegKey*) { return 5; }
int32_t RegQueryValueEx(RegKey, const std::u16string&, uint32_t*, uint8_t*, uint32_t*) { return 2; }
int32_t RegSetValueEx(RegKey, const std::u16string&, uint32_t, const uint8_t*, uint32_t) { return 5; }
int32_t RegDeleteKey(RegKey, const std::u16string&) { return 2; }
int32_t RegDeleteValue(RegKey, const std::u16string&) { return 2; }
int32_t RegEnumKeyEx(RegKey, uint32_t, std::u16string*) { return kErrorNoMoreItems; }
int32_t RegEnumValue(RegKey, uint32_t, std::u16string*, uint32_t*, std::vector<uint8_t>*) { return kErrorNoMoreItems; }
int32_t RegCloseKey(RegKey) { return 0; }

}  // namespace platform
