#include "operations/ini_file.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int EditIniFile(const std::string&, const std::string&) { return 0; }

}  // namespace tes
