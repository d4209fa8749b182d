// Path resolution against the install directory, folder chains, existence
// tests and the small string helpers shared by every unit.
#ifndef TES_SCRIPT_PATH_HELPERS_H_
#define TES_SCRIPT_PATH_HELPERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tes {

// Longest device path, terminator not counted.
constexpr size_t kMaxPath = 259;
// "Not found" result of the finders.
constexpr size_t kNoPosition = std::string_view::npos;

// Turns an entry's path text into a device path: '.\rest' is the install
// directory + '\' + rest, 'X:\rest' drops the drive, "." is the install
// directory; doubled backslashes collapse. A text of no such form is copied
// when `copy_unmatched` is set (result 1) and left out otherwise (empty, 0).
int ResolvePath(std::string* out, std::string_view path, bool copy_unmatched);
// Creates every missing folder before the path's last separator ('\' or '/');
// the part before the first separator is never touched. 1 on success, 0 when
// a folder could not be created (those made before stay).
int CreateMissingDirs(std::string_view path);
// Creates one folder given as a rooted path (after an optional 'X:'); 0 on
// success or when something of that name exists, -1 otherwise.
int CreateOneDir(std::string_view path);
// 0 when the path exists (and, for modes 2 and 6, is not read-only), else -1.
int PathAccess(std::string_view path, int mode);
// 0 when equal with ASCII letters folded; else -1 or 1 (signed byte order).
int CompareNoCase(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ASCII letters folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
size_t FindLastChar(std::string_view text, char c);
size_t FindFirstSeparator(std::string_view text);
size_t FindLastSeparator(std::string_view text);
size_t FindLastSeparatorW(std::u16string_view text);

// Narrow device path to the wide text platform calls take.
std::u16string ToWide(std::string_view narrow);
std::string ToNarrow(std::u16string_view wide);

}  // namespace tes

#endif  // TES_SCRIPT_PATH_HELPERS_H_
