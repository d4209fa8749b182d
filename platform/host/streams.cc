// Buffered text streams over device files, as the handheld's C library keeps
// them: opened by narrow device path with a C stream mode, read a line at a
// time, written byte for byte with no line-end translation. "r+" is accepted
// besides the modes the restore uses; a line read asks for a buffer of at
// least two bytes (87 otherwise), since a smaller one could never advance.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/host/device.h"
#include "platform/host/entry_marks.h"
#include "platform/host/files.h"
#include "platform/host/path_map.h"
#include "platform/platform.h"

namespace platform {

struct Stream {
  FILE* file = nullptr;
  bool readable = false;
  bool writable = false;
  bool last_was_write = false;
};

namespace {

using host::EntryKind;
using host::MappedPath;

struct StreamMode {
  char kind = 0;         // 'r', 'w' or 'a'
  bool update = false;   // '+': reading and writing
};

// Parses a C stream mode; 'b' and 't' are accepted and change nothing.
bool ParseMode(const char* text, StreamMode* mode) {
  if (text == nullptr || (text[0] != 'r' && text[0] != 'w' && text[0] != 'a')) return false;
  mode->kind = text[0];
  for (const char* c = text + 1; *c != '\0'; ++c) {
    if (*c == '+') mode->update = true;
    else if (*c != 'b' && *c != 't') return false;
  }
  return true;
}

int OpenFlags(const StreamMode& mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  if (mode.kind == 'r') return flags | (mode.update ? O_RDWR : O_RDONLY);
  flags |= (mode.update ? O_RDWR : O_WRONLY) | O_CREAT;
  return flags | (mode.kind == 'w' ? O_TRUNC : O_APPEND);
}

const char* FdopenMode(const StreamMode& mode) {
  switch (mode.kind) {
    case 'r': return mode.update ? "r+" : "r";
    case 'w': return mode.update ? "w+" : "w";
    default: return mode.update ? "a+" : "a";
  }
}

// Between reading and writing a C stream must be repositioned.
void TurnTo(Stream* stream, bool write) {
  if (stream->last_was_write != write) {
    std::fseek(stream->file, 0, SEEK_CUR);
    stream->last_was_write = write;
  }
}

}  // namespace

Stream* OpenStream(std::string_view narrow_path, const char* mode_text) {
  StreamMode mode;
  if (!ParseMode(mode_text, &mode)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  MappedPath entry;
  if (!host::MapDevicePath(NarrowToWide(narrow_path), &entry)) return nullptr;
  if (entry.IsRoot() || entry.kind == EntryKind::kFolder || entry.kind == EntryKind::kForeign) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  const bool writes = mode.kind != 'r' || mode.update;
  if (mode.kind == 'r' && entry.kind == EntryKind::kMissing) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  if (writes && (!host::MayWriteEntry(entry) || !host::OwnFileData(entry))) return nullptr;
  const bool create = entry.kind == EntryKind::kMissing;
  int fd = open(entry.host.c_str(), OpenFlags(mode) | (create ? O_EXCL : 0),
                static_cast<mode_t>(host::NewFileMode()));
  if (fd < 0) {
    SetLastError(host::ErrorFromErrno(errno, kErrorFileNotFound));
    return nullptr;
  }
  FILE* file = fdopen(fd, FdopenMode(mode));
  if (file == nullptr) {
    SetLastError(host::ErrorFromErrno(errno, kErrorFileNotFound));
    close(fd);
    return nullptr;
  }
  if (create) {
    host::ForgetBitsBelow(entry.key);
  } else if (writes) {
    host::MarkArchive(entry);
  }
  return new Stream{file, mode.kind == 'r' || mode.update, writes, false};
}

bool ReadStreamLine(Stream* stream, size_t buffer_size, std::string* line) {
  if (stream == nullptr || line == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  line->clear();
  if (!stream->readable) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (buffer_size < 2) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  TurnTo(stream, false);
  while (line->size() < buffer_size - 1) {
    const int c = std::getc(stream->file);
    if (c == EOF) break;
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

bool WriteStream(Stream* stream, std::string_view bytes) {
  if (stream == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!stream->writable) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (!host::ReserveWriteBytes(bytes.size())) return false;
  TurnTo(stream, true);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream->file) != bytes.size()) {
    SetLastError(host::ErrorFromErrno(errno, kErrorDiskFull));
    return false;
  }
  return true;
}

void CloseStream(Stream* stream) {
  if (stream == nullptr) return;
  std::fclose(stream->file);
  delete stream;
}

}  // namespace platform
