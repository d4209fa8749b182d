// Files and folders of the simulated device: attributes, folders, delete,
// copy, move and open files with byte access.
//
// Besides the codes of platform.h: deleting a folder or the root fails with 5,
// removing a file as a folder with 267; copying a file onto itself fails with
// 32 (the source is open), moving a folder into itself with 5. A copy keeps the
// source's last-write time and attribute bits (plus archive), as the
// handheld's CopyFile does, and reaches its target through a new file renamed
// into place, so a failed copy leaves the old target whole. Handles of this
// process do not exclude each other; only the files in use of device.json do.
#include "platform/host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/entry_marks.h"
#include "platform/platform.h"

namespace platform {

struct File {
  int fd = -1;
  bool writable = false;
};

namespace host {
namespace {

constexpr uint32_t kErrorDirectory = 267;  // the name is not a folder
constexpr size_t kCopyChunk = 64 * 1024;

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool FailErrno(uint32_t missing) { return Fail(ErrorFromErrno(errno, missing)); }

bool IsReadOnlyEntry(const MappedPath& entry) {
  struct stat info;
  return lstat(entry.host.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0;
}

// Maps a device path that must name an existing file or folder (2 otherwise).
bool MapExisting(const std::u16string& path, MappedPath* entry) {
  if (!MapDevicePath(path, entry)) return false;
  if (!entry->Exists()) return Fail(kErrorFileNotFound);
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies everything from one descriptor to the other.
bool CopyBytes(int from, int to) {
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    ssize_t got = read(from, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(to, chunk.data(), static_cast<size_t>(got))) return false;
  }
}

// A new file in `folder` that will take the place of `target` once complete.
class PendingFile {
 public:
  explicit PendingFile(const std::string& folder) : name_(folder + "/.tesdev-new-XXXXXX") {
    fd_ = mkstemp(name_.data());
  }
  ~PendingFile() {
    if (fd_ >= 0) close(fd_);
    if (!done_) unlink(name_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the new file and renames it over `target`.
  bool Commit(const std::string& target) {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 || rename(name_.c_str(), target.c_str()) != 0) return false;
    done_ = true;
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace

unsigned NewFileMode() {
  static const unsigned mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<unsigned>(0666 & ~mask);
  }();
  return mode;
}

bool MayWriteEntry(const MappedPath& entry) {
  if (entry.kind == EntryKind::kFolder || entry.kind == EntryKind::kForeign) {
    return Fail(kErrorAccessDenied);
  }
  if (entry.kind == EntryKind::kMissing) return true;
  if (IsReadOnlyEntry(entry)) return Fail(kErrorAccessDenied);
  if (IsInUse(entry.key)) return Fail(kErrorSharingViolation);
  return true;
}

bool ReplaceFileContents(const std::u16string& path, std::string_view bytes) {
  MappedPath entry;
  if (!MapDevicePath(path, &entry) || !MayWriteEntry(entry)) return false;
  if (entry.IsRoot()) return Fail(kErrorAccessDenied);
  if (!ReserveWriteBytes(bytes.size())) return false;
  PendingFile pending(entry.parent_host);
  if (!pending.ok()) return FailErrno(kErrorPathNotFound);
  const bool existed = entry.kind == EntryKind::kFile;
  struct stat info;
  unsigned mode = existed && lstat(entry.host.c_str(), &info) == 0
                      ? static_cast<unsigned>(info.st_mode & 07777)
                      : NewFileMode();
  if (!WriteAll(pending.fd(), bytes.data(), bytes.size()) ||
      fchmod(pending.fd(), static_cast<mode_t>(mode)) != 0 || !pending.Commit(entry.host)) {
    return FailErrno(kErrorPathNotFound);
  }
  if (existed) {
    MarkArchive(entry);
  } else {
    ForgetBitsBelow(entry.key);
  }
  return true;
}

bool RemoveFileAsSystem(const std::u16string& path) {
  MappedPath entry;
  if (!MapDevicePath(path, &entry) || entry.kind != EntryKind::kFile) return false;
  if (unlink(entry.host.c_str()) != 0) return false;
  ForgetBits(entry.key);
  return true;
}

}  // namespace host

using host::EntryKind;
using host::MappedPath;

uint32_t GetFileAttributes(const std::u16string& path) {
  MappedPath entry;
  if (!host::MapExisting(path, &entry)) return kInvalidAttributes;
  return host::EntryAttributes(entry);
}

bool SetFileAttributes(const std::u16string& path, uint32_t attributes) {
  MappedPath entry;
  if (!host::MapExisting(path, &entry)) return false;
  if (entry.IsRoot()) return host::Fail(kErrorAccessDenied);
  struct stat info;
  if (lstat(entry.host.c_str(), &info) != 0) return host::FailErrno(kErrorFileNotFound);
  mode_t mode = info.st_mode & 07777;
  if (attributes & kAttributeReadOnly) {
    mode = static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode = static_cast<mode_t>(mode | S_IWUSR);
  }
  if (mode != (info.st_mode & 07777) && chmod(entry.host.c_str(), mode) != 0) {
    return host::FailErrno(kErrorFileNotFound);
  }
  return host::StoreBits(entry, attributes);
}

bool CreateDirectory(const std::u16string& path) {
  MappedPath entry;
  if (!host::MapDevicePath(path, &entry)) return false;
  if (entry.kind == EntryKind::kForeign) return host::Fail(kErrorAccessDenied);
  if (entry.Exists()) return host::Fail(kErrorAlreadyExists);
  if (mkdir(entry.host.c_str(), 0777) != 0) return host::FailErrno(kErrorPathNotFound);
  host::ForgetBitsBelow(entry.key);
  return true;
}

bool RemoveDirectory(const std::u16string& path) {
  MappedPath entry;
  if (!host::MapExisting(path, &entry)) return false;
  if (entry.kind != EntryKind::kFolder) return host::Fail(host::kErrorDirectory);
  if (entry.IsRoot() || host::IsReadOnlyEntry(entry)) return host::Fail(kErrorAccessDenied);
  if (rmdir(entry.host.c_str()) != 0) return host::FailErrno(kErrorFileNotFound);
  host::ForgetBitsBelow(entry.key);
  return true;
}

bool DeleteFile(const std::u16string& path) {
  MappedPath entry;
  if (!host::MapExisting(path, &entry)) return false;
  if (entry.kind == EntryKind::kFolder) return host::Fail(kErrorAccessDenied);
  if (!host::MayWriteEntry(entry)) return false;
  if (unlink(entry.host.c_str()) != 0) return host::FailErrno(kErrorFileNotFound);
  host::ForgetBits(entry.key);
  return true;
}

bool CopyFile(const std::u16string& source, const std::u16string& target, bool fail_if_exists) {
  MappedPath from;
  MappedPath to;
  if (!host::MapExisting(source, &from)) return false;
  if (from.kind == EntryKind::kFolder) return host::Fail(kErrorAccessDenied);
  if (!host::MapDevicePath(target, &to)) return false;
  if (to.IsRoot()) return host::Fail(kErrorAccessDenied);
  if (to.host == from.host) return host::Fail(kErrorSharingViolation);
  if (to.kind == EntryKind::kFile && fail_if_exists) return host::Fail(kErrorFileExists);
  if (!host::MayWriteEntry(to)) return false;

  const int in = open(from.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return host::FailErrno(kErrorFileNotFound);
  struct stat info;
  bool copied = false;
  if (fstat(in, &info) != 0) {
    SetLastError(host::ErrorFromErrno(errno, kErrorFileNotFound));
  } else if (host::ReserveWriteBytes(static_cast<uint64_t>(info.st_size))) {
    host::PendingFile pending(to.parent_host);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    copied = pending.ok() && host::CopyBytes(in, pending.fd()) &&
             fchmod(pending.fd(), info.st_mode & 07777) == 0 &&
             futimens(pending.fd(), times) == 0 && pending.Commit(to.host);
    if (!copied) SetLastError(host::ErrorFromErrno(errno, kErrorPathNotFound));
  }
  close(in);
  if (!copied) return false;
  const uint32_t bits = host::StoredBits(from) | kAttributeArchive;
  to.kind = EntryKind::kFile;
  host::StoreBits(to, bits);
  return true;
}

bool MoveFile(const std::u16string& from_path, const std::u16string& to_path) {
  MappedPath from;
  MappedPath to;
  if (!host::MapExisting(from_path, &from)) return false;
  if (from.IsRoot()) return host::Fail(kErrorAccessDenied);
  if (!host::MapDevicePath(to_path, &to)) return false;
  if (to.kind == EntryKind::kForeign || to.IsRoot()) return host::Fail(kErrorAccessDenied);
  std::string new_host = to.host;
  if (to.Exists()) {
    if (to.host != from.host) return host::Fail(kErrorAlreadyExists);
    // The same entry under another spelling: a change of case.
    new_host = to.parent_host + "/" + host::WideToUtf8(to.name);
    if (new_host == from.host) return true;
  } else if (from.kind == EntryKind::kFolder && host::KeyIsWithin(to.key, from.key)) {
    return host::Fail(kErrorAccessDenied);
  }
  if (rename(from.host.c_str(), new_host.c_str()) != 0) {
    return host::FailErrno(kErrorPathNotFound);
  }
  host::MoveBits(from.key, to.key);
  host::MoveInUseMarks(from.key, to.key);
  return true;
}

namespace {

File* OpenFile(const std::u16string& path, bool for_write) {
  MappedPath entry;
  if (!host::MapDevicePath(path, &entry)) return nullptr;
  if (entry.IsRoot() || entry.kind == EntryKind::kFolder || entry.kind == EntryKind::kForeign) {
    host::Fail(kErrorAccessDenied);
    return nullptr;
  }
  if (for_write && !host::MayWriteEntry(entry)) return nullptr;
  const bool create = entry.kind == EntryKind::kMissing;
  int flags = (for_write ? O_WRONLY | O_TRUNC : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  if (create) flags |= O_CREAT | O_EXCL;
  const int fd = open(entry.host.c_str(), flags, 0666);
  if (fd < 0) {
    host::FailErrno(kErrorFileNotFound);
    return nullptr;
  }
  if (create) {
    host::ForgetBitsBelow(entry.key);
  } else if (for_write) {
    host::MarkArchive(entry);
  }
  return new File{fd, for_write};
}

}  // namespace

File* OpenFileForRead(const std::u16string& path) { return OpenFile(path, false); }
File* OpenFileForWrite(const std::u16string& path) { return OpenFile(path, true); }

uint64_t GetFileSize(File* file) {
  struct stat info;
  if (file == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (fstat(file->fd, &info) != 0) {
    host::FailErrno(kErrorInvalidHandle);
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

bool ReadFile(File* file, void* buffer, size_t size, size_t* read_count) {
  if (file == nullptr || read_count == nullptr) return host::Fail(kErrorInvalidHandle);
  *read_count = 0;
  char* out = static_cast<char*>(buffer);
  while (*read_count < size) {
    ssize_t got = read(file->fd, out + *read_count, size - *read_count);
    if (got < 0) {
      if (errno == EINTR) continue;
      return host::FailErrno(kErrorFileNotFound);
    }
    if (got == 0) break;
    *read_count += static_cast<size_t>(got);
  }
  return true;
}

bool WriteFile(File* file, const void* data, size_t size) {
  if (file == nullptr) return host::Fail(kErrorInvalidHandle);
  if (!file->writable) return host::Fail(kErrorAccessDenied);
  if (!host::ReserveWriteBytes(size)) return false;
  if (!host::WriteAll(file->fd, static_cast<const char*>(data), size)) {
    return host::FailErrno(kErrorDiskFull);
  }
  return true;
}

void CloseFile(File* file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

}  // namespace platform
