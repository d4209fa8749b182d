// Buffered text streams over device files, as the handheld's C library keeps
// them: opened by narrow device path with a C stream mode, read a line at a
// time, written byte for byte with no line-end translation. "r+" is accepted
// besides the modes the restore uses; a line read asks for a buffer of at
// least two bytes (87 otherwise), since a smaller one could never advance.
//
// What a process killed half-way leaves: a file opened with "w" or "w+" gets
// its new content only when it is closed; until then it keeps its old
// content, so a cut run leaves no emptied or half-written file. Its bytes
// may therefore wait in the stream's buffer until then (one host write per
// 64 KB rather than per call); should the host fail to take them, the file
// keeps its old content. Every other write reaches the file whole before it
// returns (nothing waits in a buffer), so a cut leaves whole writes only.
// The disk-full fault is met by the write that passes the limit, buffered
// or not.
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
  host::Replacement* replacement = nullptr;  // "w" modes: the new content
  bool write_failed = false;                 // the host refused bytes
};

namespace {

using host::EntryKind;
using host::MappedPath;

constexpr size_t kReplacementBufferBytes = 64 * 1024;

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

// A "w" stream: its bytes go to a replacement of the file, put in place on close.
Stream* OpenReplacingStream(const MappedPath& entry, const StreamMode& mode) {
  host::Replacement* replacement = host::BeginReplacement(entry, mode.update);
  if (replacement == nullptr) return nullptr;
  // The stream owns a duplicate; the replacement keeps its own descriptor
  // to put the file in place after the stream is closed.
  const int fd = fcntl(host::ReplacementDescriptor(replacement), F_DUPFD_CLOEXEC, 0);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, FdopenMode(mode));
  if (file == nullptr) {
    SetLastError(host::ErrorFromErrno(errno, kErrorFileNotFound));
    if (fd >= 0) close(fd);
    host::DiscardReplacement(replacement);
    return nullptr;
  }
  // Nobody sees these bytes before the close: a large buffer costs nothing.
  setvbuf(file, nullptr, _IOFBF, kReplacementBufferBytes);
  return new Stream{file, mode.update, true, false, replacement};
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
  if (writes && !host::MayWriteEntry(entry)) return nullptr;
  if (mode.kind == 'w') return OpenReplacingStream(entry, mode);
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
  host::CountDeviceCall();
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
  host::CountDeviceCall();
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
  const bool buffered = stream->replacement != nullptr;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream->file) != bytes.size() ||
      (!buffered && std::fflush(stream->file) != 0)) {
    stream->write_failed = true;
    SetLastError(host::ErrorFromErrno(errno, kErrorDiskFull));
    return false;
  }
  return true;
}

void CloseStream(Stream* stream) {
  host::CountDeviceCall();
  if (stream == nullptr) return;
  const bool complete = std::fflush(stream->file) == 0 && !stream->write_failed;
  const int flush_error = errno;
  std::fclose(stream->file);
  if (stream->replacement != nullptr) {
    if (complete) {
      host::CommitReplacement(stream->replacement);
    } else {
      // Bytes the host did not take: the file keeps its old content.
      host::DiscardReplacement(stream->replacement);
      SetLastError(host::ErrorFromErrno(flush_error, kErrorDiskFull));
    }
  }
  delete stream;
}

}  // namespace platform
