// "[RENAME]", "[DELETE]", "[ATTRIB]" and "[CREATEDIR]": small steps on the
// device's files, folders and registry. Each handler takes the entry's
// expanded key and value and returns 1 for success, 0 for failure.
// The directory search over FindRecord is in operations/find_record.h.
#ifndef TES_OPERATIONS_FILE_OPS_H_
#define TES_OPERATIONS_FILE_OPS_H_

#include <string>
#include <string_view>

#include "operations/find_record.h"
#include "platform/platform.h"

namespace tes {

// Moves the file at key (old path) to value (new path), creating the new
// path's missing folders first; fails when the new path exists.
int RenameFile(const std::string& key, const std::string& value);
// key "key": deletes a registry key named with its root ("HKEY_..."), 1 only
// when it was deleted; "value": deletes a registry value 'ROOT\key path\name',
// 1 also when there was nothing to delete; both 0 when the text begins with
// none of the four root names. "file": deletes the files matching a pattern,
// always 1; "dir": removes a folder, always 1; any other key: 0.
int DeleteItems(const std::string& key, const std::string& value);
// Whether "[DELETE]" knows the key ("key", "value", "file", "dir", compared
// with CompareNoCase); an entry with any other key fails.
bool DeleteKeyIsKnown(std::string_view key);
// Whether "[ATTRIB]" acts on the key ("Read" or "Write", compared with
// CompareNoCase); any other key does nothing.
bool AttribKeyIsKnown(std::string_view key);
// key "Read" makes the file (the value, taken as written) read-only, "Write"
// makes it writable; always 1.
int ChangeAttributes(const std::string& key, const std::string& value);
// Creates the one folder named by the value; fails when it exists or its
// parent is missing. The key is not used.
int MakeDirectory(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_FILE_OPS_H_
