// "[RENAME]", "[DELETE]", "[ATTRIB]" and "[CREATEDIR]", and the directory search over FindRecord.
#ifndef TES_OPERATIONS_FILE_OPS_H_
#define TES_OPERATIONS_FILE_OPS_H_

#include <string>

#include "platform/platform.h"

namespace tes {

int RenameFile(const std::string& key, const std::string& value);
int DeleteItems(const std::string& key, const std::string& value);
int ChangeAttributes(const std::string& key, const std::string& value);
int MakeDirectory(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_FILE_OPS_H_
