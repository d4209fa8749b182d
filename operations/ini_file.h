// "[INIFILE]": set a line in an INI section behind a ".bak" backup.
#ifndef TES_OPERATIONS_INI_FILE_H_
#define TES_OPERATIONS_INI_FILE_H_

#include <string>

#include "platform/platform.h"

namespace tes {

// Applies the request "section,key,text[~anchor]" to the INI file named by key. 1 / 0.
int EditIniFile(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_INI_FILE_H_
