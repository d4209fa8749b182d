#include "operations/registration.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int RegisterComponent(const std::string&) { return 0; }
int UnregisterComponent(const std::string&) { return 0; }
int RunServiceEntry(const std::string&, const std::string&) { return 0; }

}  // namespace tes
