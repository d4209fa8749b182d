#include "operations/copy_backup.h"

namespace tes {

// Not built yet: every entry of these sections fails.
int CopyFiles(std::string&, std::string&, platform::Stream*) { return 0; }
int BackupFiles(std::string&, std::string&, platform::Stream*) { return 0; }
int OpenCopyList(const std::string&, const std::string&, platform::Stream**) { return 0; }

}  // namespace tes
