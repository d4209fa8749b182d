// "[REGISTER]", "[UNREGISTER]" (COM self-registration with shared-library counts) and "[SERVICE]".
#ifndef TES_OPERATIONS_REGISTRATION_H_
#define TES_OPERATIONS_REGISTRATION_H_

#include <string>

#include "platform/platform.h"

namespace tes {

int RegisterComponent(const std::string& path);
int UnregisterComponent(const std::string& path);
// Key "start" or "stop" (case-sensitive), value the service name. 1 / 0.
int RunServiceEntry(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_REGISTRATION_H_
