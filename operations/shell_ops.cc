#include "operations/shell_ops.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int MakeShortcut(const std::string&, const std::string&) { return 0; }
int WriteRunFile(const std::string&, const std::string&) { return 0; }
int RegisterAutoRun(const std::string&, const std::string&) { return 0; }
int ShowMessage(const std::string&, const std::string&) { return 0; }

}  // namespace tes
