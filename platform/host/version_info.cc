// Version resources of executable files on the simulated device: what the
// handheld's version calls read from a PE image (EXE or DLL, any machine).
//
// The file is read piecewise (headers, resource directory, the resource
// itself, through a window of a few kilobytes), never whole, and every
// structure is bounds-checked.
#include "platform/host/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/descriptor.h"
#include "platform/host/files.h"
#include "platform/host/folder_names.h"
#include "platform/host/path_map.h"
#include "platform/host/pe_image.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr size_t kWindowSize = 4096;

// The buffer that version reads read files through, kept from read to read.
// One HostFile reads at a time: they all share it.
uint8_t* ReadWindow() {
  static const std::unique_ptr<uint8_t[]> window(new uint8_t[kWindowSize]);
  return window.get();
}

// An open host file read at given offsets; closed with the object. Reads go
// through a small window of the file (ReadWindow), so that the many small
// structures of a PE image, which mostly lie close together, cost one read
// between them.
class HostFile {
 public:
  explicit HostFile(int fd) : fd_(fd), window_(ReadWindow()) {}

  // Gives up the descriptor, which the caller then closes.
  int Release() { return fd_.Release(); }

  bool ReadAt(uint64_t offset, void* buffer, size_t size) {
    if (!InWindow(offset, size)) {
      if (size > kWindowSize) return ReadDirect(offset, buffer, size);
      if (!FillWindow(offset) || !InWindow(offset, size)) return false;
    }
    std::memcpy(buffer, window_ + (offset - window_offset_), size);
    return true;
  }

 private:
  bool InWindow(uint64_t offset, size_t size) const {
    return offset >= window_offset_ && offset - window_offset_ <= window_size_ &&
           size <= window_size_ - (offset - window_offset_);
  }

  // Reads up to a window's worth of bytes at `offset`; fewer at the end of the file.
  bool FillWindow(uint64_t offset) {
    // Not cleared: only the bytes read are ever looked at.
    size_t got = 0;
    window_size_ = 0;
    if (!ReadSome(offset, window_, kWindowSize, &got)) return false;
    window_size_ = got;
    window_offset_ = offset;
    return true;
  }

  bool ReadDirect(uint64_t offset, void* buffer, size_t size) const {
    size_t got = 0;
    return ReadSome(offset, buffer, size, &got) && got == size;
  }

  // Reads until `size` bytes or the end of the file.
  bool ReadSome(uint64_t offset, void* buffer, size_t size, size_t* got) const {
    auto* out = static_cast<uint8_t*>(buffer);
    *got = 0;
    while (*got < size) {
      const uint64_t at = offset + *got;
      const auto last_offset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
      if (at < offset || at > last_offset) return false;
      const ssize_t n = pread(fd_.get(), out + *got, size - *got, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return true;
  }

  host::Descriptor fd_;
  uint8_t* window_;
  size_t window_size_ = 0;  // bytes of the window read from this file
  uint64_t window_offset_ = 0;
};

// The version resource read last, with its file's change stamp then: the
// size query and the read that follows it read the file once, and the file
// is read again whenever it has changed since. The file stays open for a
// copy of it that follows (TakeFileReadForVersion).
struct LastResource {
  std::string host;
  uint64_t stamp = 0;
  std::vector<uint8_t> bytes;
  host::Descriptor file;

  void Forget() {
    host.clear();
    file.Reset();
  }
};

LastResource& LastRead() {
  static LastResource last;
  return last;
}

std::optional<std::vector<uint8_t>> ReadResourceOf(const host::MappedPath& mapped,
                                                   host::Descriptor* keep);

// Reads the version resource of the file at a device path; null (last error
// set) when the file is missing, is not a PE image or has no version
// resource. The bytes are the last read's: they hold until the next read.
const std::vector<uint8_t>* ReadVersionResource(const std::u16string& path) {
  host::MappedPath& mapped = host::ReusedMapping(0);
  if (!host::MapDevicePath(path, &mapped)) return nullptr;
  if (mapped.kind != host::EntryKind::kFile) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  // Asked for before the file is read, so that no change falls between the two.
  const std::optional<uint64_t> stamp =
      host::HostFileStamp(mapped.parent_host, mapped.HostName());
  LastResource& last = LastRead();
  if (stamp && last.host == mapped.host && last.stamp == *stamp) return &last.bytes;
  last.Forget();
  host::Descriptor file;
  std::optional<std::vector<uint8_t>> resource = ReadResourceOf(mapped, &file);
  if (!resource) return nullptr;
  last.bytes = std::move(*resource);
  if (stamp) {
    last.host = mapped.host;
    last.stamp = *stamp;
    last.file = std::move(file);
  }
  return &last.bytes;
}

// Reads the version resource of a mapped file, as ReadVersionResource; the
// file stays open, held by `keep`, when the read succeeds.
std::optional<std::vector<uint8_t>> ReadResourceOf(const host::MappedPath& mapped,
                                                   host::Descriptor* keep) {
  const int fd = host::OpenMappedFile(mapped);
  if (fd < 0) {
    SetLastError(host::ErrorFromErrno(errno, kErrorFileNotFound));
    return std::nullopt;
  }
  HostFile file(fd);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    SetLastError(kErrorFileNotFound);
    return std::nullopt;
  }
  host::PeReadAt read = [&file](uint64_t offset, void* buffer, size_t size) {
    return file.ReadAt(offset, buffer, size);
  };
  host::PeImage image;
  if (!host::ParsePeImage(read, static_cast<uint64_t>(status.st_size), &image)) {
    SetLastError(kErrorBadExeFormat);
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> resource = host::FindVersionResource(read, image);
  if (!resource || resource->size() > std::numeric_limits<uint32_t>::max()) {
    SetLastError(kErrorResourceTypeNotFound);
    return std::nullopt;
  }
  keep->Reset(file.Release());
  return resource;
}

// ---- The VS_VERSIONINFO block ----------------------------------------------
//
// Every node is: wLength (the node with its children, in bytes), wValueLength
// (in characters for text, bytes for binary), wType (1 text, 0 binary), the
// key as zero-terminated UTF-16, padding to 32 bits, the value, padding to 32
// bits, the children. Offsets are aligned from the start of the block.

struct VersionNode {
  size_t begin = 0;  // first byte of the node
  size_t end = 0;    // one past its last byte (begin + wLength)
  size_t key_begin = 0;  // first byte of the key, in the block
  size_t key_chars = 0;  // its characters, without the terminator
  size_t value_begin = 0;
  size_t value_bytes = 0;  // bytes of the value inside the node
  size_t children_begin = 0;
};

constexpr size_t kNodeHeaderSize = 6;

size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

uint16_t Load16(const std::vector<uint8_t>& block, size_t offset) {
  return static_cast<uint16_t>(block[offset] | (block[offset + 1] << 8));
}

// Reads the node at `begin`, which must lie wholly before `limit`.
std::optional<VersionNode> ReadNode(const std::vector<uint8_t>& block, size_t begin, size_t limit) {
  if (begin > limit || limit - begin < kNodeHeaderSize) return std::nullopt;
  VersionNode node;
  node.begin = begin;
  const size_t length = Load16(block, begin);
  const size_t value_length = Load16(block, begin + 2);
  const uint16_t type = Load16(block, begin + 4);
  if (length < kNodeHeaderSize || length > limit - begin) return std::nullopt;
  node.end = begin + length;

  size_t at = begin + kNodeHeaderSize;
  node.key_begin = at;
  for (;;) {
    if (node.end - at < 2) return std::nullopt;  // key without terminator
    const uint16_t c = Load16(block, at);
    at += 2;
    if (c == 0) break;
    ++node.key_chars;
  }
  node.value_begin = std::min(Align4(at), node.end);
  const size_t value_bytes = type == 1 ? value_length * 2 : value_length;
  node.value_bytes = std::min(value_bytes, node.end - node.value_begin);
  node.children_begin = std::min(Align4(node.value_begin + node.value_bytes), node.end);
  return node;
}

// Whether a node's key is `key`, ASCII letters folded, as the version lookup
// compares keys.
bool KeyEquals(const std::vector<uint8_t>& block, const VersionNode& node, std::u16string_view key) {
  if (node.key_chars != key.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<char16_t>(Load16(block, node.key_begin + 2 * i));
    if (fold(c) != fold(key[i])) return false;
  }
  return true;
}

std::optional<VersionNode> FindChild(const std::vector<uint8_t>& block, const VersionNode& parent,
                                     std::u16string_view key) {
  size_t at = parent.children_begin;
  while (at < parent.end) {
    std::optional<VersionNode> child = ReadNode(block, at, parent.end);
    if (!child) return std::nullopt;
    if (KeyEquals(block, *child, key)) return child;
    at = Align4(child->end);
  }
  return std::nullopt;
}

}  // namespace

uint32_t GetFileVersionInfoSize(const std::u16string& path) {
  const std::vector<uint8_t>* resource = ReadVersionResource(path);
  return resource != nullptr ? static_cast<uint32_t>(resource->size()) : 0;
}

bool GetFileVersionInfo(const std::u16string& path, std::vector<uint8_t>* block) {
  const std::vector<uint8_t>* resource = ReadVersionResource(path);
  if (resource == nullptr) return false;
  *block = *resource;
  return true;
}

bool VerQueryString(const std::vector<uint8_t>& block, const std::u16string& sub_block,
                    std::u16string* value) {
  std::optional<VersionNode> node = ReadNode(block, 0, block.size());
  if (!node) return false;
  // The parts of the query, a backslash between them, each a child of the one before.
  bool any_part = false;
  for (size_t start = 0; start <= sub_block.size();) {
    size_t end = sub_block.find(u'\\', start);
    if (end == std::u16string::npos) end = sub_block.size();
    if (end > start) {
      any_part = true;
      node = FindChild(block, *node, std::u16string_view(sub_block).substr(start, end - start));
      if (!node) return false;
    }
    start = end + 1;
  }
  if (!any_part) return false;
  value->clear();
  for (size_t at = node->value_begin; at + 2 <= node->value_begin + node->value_bytes; at += 2) {
    char16_t c = static_cast<char16_t>(Load16(block, at));
    if (c == 0) break;
    value->push_back(c);
  }
  return true;
}

}  // namespace platform

namespace platform::host {

bool KeepsFileReadForVersion(const std::string& host) {
  const LastResource& last = LastRead();
  return last.file.get() >= 0 && last.host == host;
}

int TakeFileReadForVersion(const std::string& host, uint64_t stamp) {
  LastResource& last = LastRead();
  if (last.host != host || last.stamp != stamp) return -1;
  return last.file.Release();
}

void ForgetFileReadForVersion() { LastRead().Forget(); }

}  // namespace platform::host
