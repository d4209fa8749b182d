#include "properties/property_store.h"

namespace tes {
namespace {

struct PropertyStore {
  std::string root_key{kDefaultRootKey};
};

PropertyStore& Store() {
  static PropertyStore store;
  return store;
}

}  // namespace

// Properties are not read yet: every lookup fails.
int GetProperty(std::string_view, std::string*) { return 0; }

void SetRootKey(std::string_view root_key) { Store().root_key = std::string(root_key); }
const std::string& GetRootKey() { return Store().root_key; }
void ResetPropertyStore() { Store() = PropertyStore(); }

}  // namespace tes
