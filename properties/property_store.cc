#include "properties/property_store.h"

#include <cstdint>
#include <map>
#include <utility>

#include "platform/platform.h"
#include "script/path_helpers.h"

namespace tes {
namespace {

// Room for a value read from the registry: 259 wide characters and a terminator.
constexpr size_t kValueChars = kMaxPath + 1;

struct PropertyStore {
  std::string root_key{kDefaultRootKey};
  // Values read so far, keyed by (root key, name) with ASCII letters folded,
  // so that a lookup matches whatever case either was written in.
  std::map<std::pair<std::string, std::string>, std::string> cache;
};

PropertyStore& Store() {
  static PropertyStore store;
  return store;
}

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

// The registry value that holds a property: the install folder is kept as
// "InstallDir", every other property under its own name.
std::string_view ValueNameOf(std::string_view name) {
  return CompareNoCase(name, "CURRENT_DIRECTORY") == 0 ? std::string_view("InstallDir") : name;
}

// The plain string `value_name` of HKEY_LOCAL_MACHINE\`root_key` as narrow
// text; false when the key or value is missing, the value is of another type,
// or it does not fit 259 characters (259 bytes once narrow).
bool ReadStringValue(const std::string& root_key, std::string_view value_name,
                     std::string* value) {
  platform::RegKey key = 0;
  if (platform::RegOpenKeyEx(platform::kHkeyLocalMachine, ToWide(root_key),
                             platform::kKeyAllAccess, &key) != 0) {
    return false;
  }
  uint8_t data[kValueChars * 2] = {};
  uint32_t size = sizeof data;
  uint32_t type = platform::kRegNone;
  const int32_t status = platform::RegQueryValueEx(key, ToWide(value_name), &type, data, &size);
  platform::RegCloseKey(key);
  if (status != 0 || type != platform::kRegSz || size > sizeof data) return false;

  std::u16string wide;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == u'\0') break;
    wide.push_back(c);
  }
  std::string narrow = ToNarrow(wide);
  if (narrow.size() > kMaxPath) return false;
  *value = std::move(narrow);
  return true;
}

}  // namespace

int GetProperty(std::string_view name, std::string* value) {
  PropertyStore& store = Store();
  // A root key longer than a registry path may be is never read from.
  if (store.root_key.size() > kMaxPath) return 0;
  std::pair<std::string, std::string> cache_key(FoldCase(store.root_key), FoldCase(name));
  auto cached = store.cache.find(cache_key);
  if (cached != store.cache.end()) {
    *value = cached->second;
    return 1;
  }
  std::string read;
  if (!ReadStringValue(store.root_key, ValueNameOf(name), &read)) return 0;
  *value = store.cache.emplace(std::move(cache_key), std::move(read)).first->second;
  return 1;
}

void SetRootKey(std::string_view root_key) { Store().root_key = std::string(root_key); }
const std::string& GetRootKey() { return Store().root_key; }
void ResetPropertyStore() { Store() = PropertyStore(); }

}  // namespace tes
