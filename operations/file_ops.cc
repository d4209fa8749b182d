#include "operations/file_ops.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int RenameFile(const std::string&, const std::string&) { return 0; }
int DeleteItems(const std::string&, const std::string&) { return 0; }
int ChangeAttributes(const std::string&, const std::string&) { return 0; }
int MakeDirectory(const std::string&, const std::string&) { return 0; }

}  // namespace tes
