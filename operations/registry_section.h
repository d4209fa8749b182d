// "[HKEY" sections: typed registry values, numbered keys, and the registry export of "[REGFILE]".
#ifndef TES_OPERATIONS_REGISTRY_SECTION_H_
#define TES_OPERATIONS_REGISTRY_SECTION_H_

#include <string>

#include "platform/platform.h"

namespace tes {

// Writes one value under the key that `key_header` (the whole "[HKEY...]"
// line) names; may rewrite the header for a numbered key. Nonzero on success.
int WriteRegistryEntry(std::string& key_header, const std::string& key, const std::string& value,
                       platform::Stream* registry_export);
// "[REGFILE]" entry: opens the registry export named by the value into *slot. 1 / 0.
int OpenRegistryExport(const std::string& key, const std::string& value, platform::Stream** slot);

}  // namespace tes

#endif  // TES_OPERATIONS_REGISTRY_SECTION_H_
