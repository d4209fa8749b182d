// The device platform: every operation the restore asks of the handheld.
//
// The interface is shaped after the Windows CE calls it stands for, so that a
// Win32 build is a thin mapping and the simulated device (platform/host) a
// faithful imitation: wide text is UTF-16 in std::u16string, failures leave a
// Win32 error code in the last-error value, registry calls return their status.
// Exactly one implementation is linked into a program; there are no virtual
// calls. Nothing above this layer includes a system header.
//
// Device paths use '\' (or '/') as separators and are case-insensitive. Narrow
// text is in the device's ANSI code page (NarrowToWide / WideToNarrow).
#ifndef TES_PLATFORM_PLATFORM_H_
#define TES_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Error codes (Win32 values) -------------------------------------------

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorResourceTypeNotFound = 1813;

// Code of the last operation that failed (GetLastError). Operations that
// succeed may leave it unchanged, as on the device.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---- Text -------------------------------------------------------------------

// Narrow text in the device's ANSI code page to UTF-16 and back. Characters
// the code page cannot hold become '?'.
std::u16string NarrowToWide(std::string_view narrow);
std::string WideToNarrow(std::u16string_view wide);

// ---- Files and folders --------------------------------------------------------

constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeHidden = 0x02;
constexpr uint32_t kAttributeSystem = 0x04;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;

// Attribute bits of a file or folder; kInvalidAttributes when it does not
// exist, with last error 2 (no such file) or 3 (a folder on the way is missing).
uint32_t GetFileAttributes(const std::u16string& path);
// Sets the attribute bits (read-only, hidden, system, archive; normal = none).
bool SetFileAttributes(const std::u16string& path, uint32_t attributes);
// Creates one folder. Fails with 183 when it exists, 3 when its parent is missing.
bool CreateDirectory(const std::u16string& path);
// Removes an empty folder. Fails with 145 when it is not empty.
bool RemoveDirectory(const std::u16string& path);
// Deletes a file. Fails with 5 when read-only, 32 when in use, 2/3 when missing.
bool DeleteFile(const std::u16string& path);
// Copies a file. With fail_if_exists false an existing target is replaced,
// unless it is read-only (5) or in use (32).
bool CopyFile(const std::u16string& source, const std::u16string& target, bool fail_if_exists);
// Moves or renames a file or folder; never replaces: fails with 183 when the
// new name exists. A file in use may be moved, and stays in use.
bool MoveFile(const std::u16string& from, const std::u16string& to);

// True when both paths name one existing file of the device, however they are
// spelled (case, separators, '.' and '..' forms); false otherwise.
bool IsSameFile(const std::u16string& first, const std::u16string& second);

// Open file with byte access (CreateFile / ReadFile / WriteFile / CloseHandle).
struct File;
// Opens for reading, others may read too; creates an empty file when missing.
File* OpenFileForRead(const std::u16string& path);
// Opens for writing, creating the file or truncating it to empty.
File* OpenFileForWrite(const std::u16string& path);
// Size of the open file in bytes.
uint64_t GetFileSize(File* file);
// Reads up to `size` bytes; `read` is how many came. False on error.
bool ReadFile(File* file, void* buffer, size_t size, size_t* read);
// Writes all bytes or fails (112 when the disk is full); nothing is written on failure.
bool WriteFile(File* file, const void* data, size_t size);
// Closes the file; null is allowed.
void CloseFile(File* file);

// ---- Text streams (the C library's buffered files on the device) -------------

// A buffered stream over a device file, opened with a C stream mode ("r", "w",
// "w+", "a", "a+"); bytes go in and out unchanged, with no line-end translation.
struct Stream;
// Opens the file at a narrow device path; null on failure (a folder never opens).
Stream* OpenStream(std::string_view narrow_path, const char* mode);
// Reads like fgets with a buffer of `buffer_size` bytes: at most buffer_size-1
// bytes, up to and including a line feed. False at end of file with nothing read.
bool ReadStreamLine(Stream* stream, size_t buffer_size, std::string* line);
// Writes the bytes; false when they could not all be written.
bool WriteStream(Stream* stream, std::string_view bytes);
// Flushes and closes; null is allowed.
void CloseStream(Stream* stream);

// ---- Directory search -----------------------------------------------------

struct FindData {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;      // FILETIME, 100 ns since 1601-01-01 UTC
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint32_t size_high = 0;
  uint32_t size_low = 0;
  std::u16string name;             // the name alone, as stored
};
struct Search;
// Starts a search over a pattern whose last component may hold '*' and '?'
// (Win32 rules, case-insensitive; "." and ".." never returned). Null when
// nothing matches (last error 2, or 3 for a missing folder).
Search* FindFirstFile(const std::u16string& pattern, FindData* data);
// Next match; false at the end (last error 18).
bool FindNextFile(Search* search, FindData* data);
// Ends the search; false for a null search.
bool FindClose(Search* search);

struct SystemTime {
  uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
  uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};
// Splits a file time into its calendar parts; false when out of range.
bool FileTimeToSystemTime(uint64_t file_time, SystemTime* time);

// ---- Version information of executable files -------------------------------

// Size of the file's version resource in bytes; 0 when it has none.
uint32_t GetFileVersionInfoSize(const std::u16string& path);
// Reads the version resource into `block`; false when there is none.
bool GetFileVersionInfo(const std::u16string& path, std::vector<uint8_t>* block);
// Looks up a text value such as "\StringFileInfo\040904b0\FileVersion" in a
// version resource read by GetFileVersionInfo; false when it is not there.
bool VerQueryString(const std::vector<uint8_t>& block, const std::u16string& sub_block,
                    std::u16string* value);

// ---- Shell ------------------------------------------------------------------

// Path of a special folder (CSIDL number); false when the device has none.
bool GetSpecialFolderPath(int folder, std::u16string* path);
// Path of the running program (the module file name).
std::u16string GetModuleFileName();
// Suspends the run for the given time.
void Sleep(uint32_t milliseconds);
// Starts a program without waiting for it; false when it could not start.
bool CreateProcess(const std::u16string& application, const std::u16string& command_line);

struct ShellExecuteInfo {
  uint32_t size = 60;
  uint32_t mask = 0;
  std::u16string verb;
  std::u16string file;
  std::u16string parameters;
  std::u16string directory;
  int32_t show = 0;
  bool process_started = false;   // out: a process handle came back
};
// Hands a file to the shell (ShellExecuteEx); true when it was accepted.
bool ShellExecuteEx(ShellExecuteInfo* info);
// Creates a shortcut file pointing at the target text; negative on failure.
int32_t CreateShortcut(const std::u16string& shortcut, const std::u16string& target);
// Shows a message box and returns when the user has closed it.
int32_t MessageBox(const std::u16string& text, const std::u16string& caption, uint32_t style);

// ---- Registry -------------------------------------------------------------

// A registry key: one of the roots below, or a key opened by RegOpenKeyEx or
// RegCreateKeyEx (close those with RegCloseKey).
using RegKey = uintptr_t;
constexpr RegKey kHkeyClassesRoot = 0x80000000u;
constexpr RegKey kHkeyCurrentUser = 0x80000001u;
constexpr RegKey kHkeyLocalMachine = 0x80000002u;
constexpr RegKey kHkeyUsers = 0x80000003u;

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

constexpr uint32_t kKeyAllAccess = 0xF003F;

// Registry calls return a Win32 status: 0 on success, else an error code
// (2 for a missing key or value, 234 when the value does not fit the buffer).

// Opens an existing key below `parent` ("" reopens the parent itself).
int32_t RegOpenKeyEx(RegKey parent, const std::u16string& sub_key, uint32_t access, RegKey* key);
// Opens a key, creating it and every missing key on the way.
int32_t RegCreateKeyEx(RegKey parent, const std::u16string& sub_key, uint32_t access, RegKey* key);
// Reads a value ("" = the default value). `data` may be null to ask only the
// type and size; on entry *size is the room in `data`, on return the value's
// size. A value larger than the room fails with 234 and sets *size.
int32_t RegQueryValueEx(RegKey key, const std::u16string& name, uint32_t* type, uint8_t* data,
                        uint32_t* size);
// Writes a value with its type and raw bytes (strings as UTF-16LE with terminator).
int32_t RegSetValueEx(RegKey key, const std::u16string& name, uint32_t type, const uint8_t* data,
                      uint32_t size);
// Deletes a key with all its subkeys and values, as the handheld does.
int32_t RegDeleteKey(RegKey parent, const std::u16string& sub_key);
// Deletes one value of an open key.
int32_t RegDeleteValue(RegKey key, const std::u16string& name);
// Name of the index-th subkey (in name order); 259 (no more items) past the end.
int32_t RegEnumKeyEx(RegKey key, uint32_t index, std::u16string* name);
// Name, type and bytes of the index-th value (in name order); 259 past the end.
int32_t RegEnumValue(RegKey key, uint32_t index, std::u16string* name, uint32_t* type,
                     std::vector<uint8_t>* data);
// Closes a key opened by RegOpenKeyEx or RegCreateKeyEx; roots are ignored.
int32_t RegCloseKey(RegKey key);

constexpr int32_t kErrorNoMoreItems = 259;

// ---- Libraries, COM and services ---------------------------------------------

// A loaded library (module handle) and one of its exported procedures.
struct Module;
struct Procedure;

// Loads the library at a device path; loading the same file again returns the
// same module and counts the load. Null on failure: 126 when the file is
// missing, 193 when it is not a library (PE image).
Module* LoadLibrary(const std::u16string& path);
// A library already loaded into the process, by file name ("Coredll.dll");
// null with 126 when there is none.
Module* GetModuleHandle(const std::u16string& name);
// An exported procedure by name; null with 127 when the library has none of
// that name (6 for a null module).
Procedure* GetProcAddress(Module* module, const std::u16string& name);
// Releases one load; once the last is released the module and its procedures
// are gone. False for a module that is not loaded.
bool FreeLibrary(Module* module);

// COM on the calling thread. `reserved` must be null; 0 (S_OK) the first
// time, 1 (S_FALSE) when COM is already initialised.
int32_t CoInitializeEx(void* reserved, uint32_t flags);
void CoUninitialize();

// Calls of exported procedures, one helper per shape of procedure.
// A procedure without arguments returning a signed status, such as
// "DllRegisterServer" and "DllUnregisterServer" (negative = failure).
int32_t CallStatusProcedure(Procedure* procedure);

// The service manager's procedures of "Coredll.dll".
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;
using ServiceHandle = intptr_t;
constexpr ServiceHandle kInvalidServiceHandle = -1;
// "GetServiceHandle" (instance name such as "ABC1:", null, null): the handle
// of the running instance, or kInvalidServiceHandle when it is not running.
ServiceHandle CallGetServiceHandle(Procedure* procedure, const std::u16string& instance);
// "ActivateService" (service name, context): the started service's handle,
// 0 on failure (last error set).
ServiceHandle CallActivateService(Procedure* procedure, const std::u16string& name,
                                  uint32_t context);
// "DeregisterService" (handle): stops the service; nonzero on success.
int32_t CallDeregisterService(Procedure* procedure, ServiceHandle handle);

}  // namespace platform

#endif  // TES_PLATFORM_PLATFORM_H_
