// The Win32 headers for the device program's platform units, with the
// narrow/wide selector macros that share a name with an operation of
// platform/platform.h removed: the units call the wide functions by their
// full names (CopyFileW, ...), as the handheld's system library has only those.
#ifndef TES_PLATFORM_WIN32_WINDOWS_API_H_
#define TES_PLATFORM_WIN32_WINDOWS_API_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#undef GetFileAttributes
#undef SetFileAttributes
#undef CreateDirectory
#undef RemoveDirectory
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef FindFirstFile
#undef FindNextFile
#undef GetFileVersionInfoSize
#undef GetFileVersionInfo
#undef GetModuleFileName
#undef CreateProcess
#undef ShellExecuteEx
#undef MessageBox
#undef RegOpenKeyEx
#undef RegCreateKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteKey
#undef RegDeleteValue
#undef RegEnumKeyEx
#undef RegEnumValue
#undef LoadLibrary
#undef GetModuleHandle

#include <string>
#include <string_view>

namespace platform::win32 {

// The text of a platform call as the Win32 calls take it (wchar_t is UTF-16 here).
inline std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}
inline std::u16string FromWide(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}
// A device path for the desktop's file calls: the handheld has no current
// folder, so a path without a leading separator is taken from the root of
// the program's drive, as one with it is.
std::wstring FilePath(std::u16string_view device_path);
// The device form of a desktop path: the drive of the running program is
// dropped, so that the path reads as on the handheld. False for a path on
// another drive, which the device cannot name.
bool DevicePathOf(std::wstring_view desktop_path, std::u16string* device_path);

}  // namespace platform::win32

#endif  // TES_PLATFORM_WIN32_WINDOWS_API_H_
