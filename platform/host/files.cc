// Simulated device file system (to be built): every call fails for now.
#include "platform/platform.h"

namespace platform {

uint32_t GetFileAttributes(const std::u16string&) { SetLastError(kErrorFileNotFound); return kInvalidAttributes; }
bool SetFileAttributes(const std::u16string&, uint32_t) { return false; }
bool CreateDirectory(const std::u16string&) { return false; }
bool RemoveDirectory(const std::u16string&) { return false; }
bool DeleteFile(const std::u16string&) { return false; }
bool CopyFile(const std::u16string&, const std::u16string&, bool) { return false; }
bool MoveFile(const std::u16string&, const std::u16string&) { return false; }
File* OpenFileForRead(const std::u16string&) { return nullptr; }
File* OpenFileForWrite(const std::u16string&) { return nullptr; }
uint64_t GetFileSize(File*) { return 0; }
bool ReadFile(File*, void*, size_t, size_t*) { return false; }
bool WriteFile(File*, const void*, size_t) { return false; }
void CloseFile(File*) {}
Stream* OpenStream(std::string_view, const char*) { return nullptr; }
bool ReadStreamLine(Stream*, size_t, std::string*) { return false; }
bool WriteStream(Stream*, std::string_view) { return false; }
void CloseStream(Stream*) {}
Search* FindFirstFile(const std::u16string&, FindData*) { return nullptr; }
bool FindNextFile(Search*, FindData*) { return false; }
bool FindClose(Search*) { return false; }
bool FileTimeToSystemTime(uint64_t, SystemTime*) { return false; }

}  // namespace platform
