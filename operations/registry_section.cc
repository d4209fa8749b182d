#include "operations/registry_section.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int WriteRegistryEntry(std::string&, const std::string&, const std::string&, platform::Stream*) {
  return 0;
}
int OpenRegistryExport(const std::string&, const std::string&, platform::Stream**) { return 0; }

}  // namespace tes
