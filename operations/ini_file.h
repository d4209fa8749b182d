// "[INIFILE]": set a line in an INI section behind a ".bak" backup.
//
// The file is edited as one byte string held in memory and written back in a
// single write; a backup copy beside it restores the old content when that
// write fails. Lines end in CR LF; a lone LF is taken as a line end as well,
// and every byte that an edit does not replace is kept.
#ifndef TES_OPERATIONS_INI_FILE_H_
#define TES_OPERATIONS_INI_FILE_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tes {

// Applies the request "section,key,text[~anchor]" to the INI file named by
// key. 1 when the file was written or already holds a free line's text; 0 on
// any failure, with the file's old content in place.
int EditIniFile(const std::string& key, const std::string& value);

// Whether the request has the form the edit needs: two commas and a text
// after them (leading '~' skipped). Any other request fails its entry.
bool IniRequestIsWellFormed(std::string_view value);
// Reads the whole file into *data; a missing file (in an existing folder) is
// created empty first. False when it cannot be opened or read.
bool ReadWholeFile(std::string_view path, std::string* data);

// Replaces the file's content by `data`, keeping a copy at path + ".bak" while
// it writes: 1 when the file holds exactly `data` (the backup is then
// deleted); 0 otherwise, the file's old content restored from the backup
// when the write itself failed.
int WriteFileWithBackup(std::string_view path, std::string_view data);

}  // namespace tes

#endif  // TES_OPERATIONS_INI_FILE_H_
