// "[COPY]", "[BACKUP]" and "[CPYFILE]": file copies with version checks and in-use recovery, backups, and the copy list.
#ifndef TES_OPERATIONS_COPY_BACKUP_H_
#define TES_OPERATIONS_COPY_BACKUP_H_

#include <string>

#include "platform/platform.h"

namespace tes {

// "[COPY]" entry: an option, a single copy or a wildcard copy. A wildcard
// entry replaces key and value by their resolved texts. 1 / 0.
int CopyFiles(std::string& key, std::string& value, platform::Stream* copy_list);
// "[BACKUP]" entry: an exclusion, a single or a wildcard backup. 1 / 0.
int BackupFiles(std::string& key, std::string& value, platform::Stream* copy_list);
// "[CPYFILE]" entry: key "Name" opens (and empties) the copy list named by the
// value into *slot, closing the one open there. 1 / 0.
int OpenCopyList(const std::string& key, const std::string& value, platform::Stream** slot);

}  // namespace tes

#endif  // TES_OPERATIONS_COPY_BACKUP_H_
