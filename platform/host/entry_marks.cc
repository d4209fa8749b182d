// Attribute bits of device entries (attributes.json) and files in use.
#include "platform/host/entry_marks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/host/device.h"
#include "platform/host/folder_names.h"
#include "platform/platform.h"

namespace platform::host {
namespace {

constexpr uint32_t kStoredBits = kAttributeHidden | kAttributeSystem | kAttributeArchive;

const std::pair<uint32_t, const char*> kBitNames[] = {
    {kAttributeHidden, "hidden"}, {kAttributeSystem, "system"}, {kAttributeArchive, "archive"}};

// The attributes.json of the attached image, as last read or written.
struct BitStore {
  std::string file;            // host path of attributes.json
  bool present = false;        // whether the file existed when read
  struct stat seen {};         // its identity then, to notice changes from outside
  // Its change stamp when last looked at (folder_names.h); none when unwatched.
  std::optional<uint64_t> stamp;
  // The index's stamp change count then: while it is the same, so is the stamp.
  uint64_t changes = 0;
  std::map<std::u16string, uint32_t> bits;
};

BitStore& Store() {
  static BitStore store;
  return store;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void ReadBits(BitStore* store) {
  store->bits.clear();
  std::ifstream in(store->file, std::ios::binary);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, names] : doc.items()) {
    if (!names.is_array()) continue;
    uint32_t bits = 0;
    for (const auto& name : names) {
      for (const auto& [bit, word] : kBitNames) {
        if (name.is_string() && name.get<std::string>() == word) bits |= bit;
      }
    }
    store->bits[DeviceKey(Utf8ToWide(key))] = bits;
  }
}

// The store of the attached image, read again when the file changed. The
// file is looked at only when its change stamp moved (or it is unwatched).
BitStore& CurrentStore() {
  BitStore& store = Store();
  // No stamp moved since this one was compared, and no image attached since.
  if (store.stamp && store.changes == HostStampChangeCount()) return store;
  // Watched before it is looked at, so that no change falls between the two.
  const std::optional<uint64_t> stamp = HostFileStamp(ImageDir(), "attributes.json");
  store.changes = HostStampChangeCount();
  // A stamp is never handed out twice, not even for another image's file.
  if (stamp && store.stamp == stamp) return store;
  store.stamp = stamp;
  const std::string file = ImageDir() + "/attributes.json";
  struct stat info {};
  const bool present = stat(file.c_str(), &info) == 0;
  if (store.file == file && store.present == present && (!present || SameFile(store.seen, info))) {
    return store;
  }
  store.file = file;
  store.present = present;
  store.seen = info;
  if (present) ReadBits(&store);
  else store.bits.clear();
  return store;
}

// Writes the store whole through a temporary file, so that a reader never
// sees half a list.
bool SaveStore(BitStore* store) {
  if (store->bits.empty()) {
    if (unlink(store->file.c_str()) != 0 && errno != ENOENT) {
      SetLastError(ErrorFromErrno(errno, kErrorAccessDenied));
      return false;
    }
    store->present = false;
    return true;
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, bits] : store->bits) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [bit, word] : kBitNames) {
      if (bits & bit) names.push_back(word);
    }
    doc[WideToUtf8(key)] = names;
  }
  const std::string temporary = store->file + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    if (!out.flush()) {
      std::remove(temporary.c_str());
      SetLastError(kErrorDiskFull);
      return false;
    }
  }
  if (std::rename(temporary.c_str(), store->file.c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno, kErrorAccessDenied));
    std::remove(temporary.c_str());
    return false;
  }
  store->present = stat(store->file.c_str(), &store->seen) == 0;
  return true;
}

uint32_t DefaultBits(EntryKind kind) {
  return kind == EntryKind::kFile ? kAttributeArchive : 0;
}

bool IsReadOnly(const MappedPath& entry) {
  return entry.host_mode != 0 && (entry.host_mode & S_IWUSR) == 0;
}

// Replaces the leading `from_key` of `key` by `to_key`.
std::u16string Rekey(const std::u16string& key, const std::u16string& from_key,
                     const std::u16string& to_key) {
  if (from_key.size() == 1) return to_key + key;  // moving the root never happens
  return to_key + key.substr(from_key.size());
}

uint32_t BitsIn(const BitStore& store, const MappedPath& entry) {
  auto found = store.bits.find(entry.key);
  return found == store.bits.end() ? DefaultBits(entry.kind) : found->second;
}

bool StoreBitsIn(BitStore* store, const MappedPath& entry, uint32_t bits) {
  bits &= kStoredBits;
  auto found = store->bits.find(entry.key);
  const uint32_t before = found == store->bits.end() ? DefaultBits(entry.kind) : found->second;
  if (bits == DefaultBits(entry.kind)) {
    if (found == store->bits.end()) return true;
    store->bits.erase(found);
  } else {
    if (bits == before && found != store->bits.end()) return true;
    store->bits[entry.key] = bits;
  }
  return SaveStore(store);
}

}  // namespace

uint32_t StoredBits(const MappedPath& entry) { return BitsIn(CurrentStore(), entry); }

uint32_t EntryAttributes(const MappedPath& entry) {
  uint32_t attributes = entry.IsRoot() ? 0 : StoredBits(entry);
  if (entry.kind == EntryKind::kFolder) attributes |= kAttributeDirectory;
  if (!entry.IsRoot() && IsReadOnly(entry)) attributes |= kAttributeReadOnly;
  return attributes == 0 ? kAttributeNormal : attributes;
}

bool StoreBits(const MappedPath& entry, uint32_t bits) {
  return StoreBitsIn(&CurrentStore(), entry, bits);
}

bool StoreCopiedBits(const MappedPath& source, const MappedPath& copy) {
  BitStore& store = CurrentStore();
  return StoreBitsIn(&store, copy, BitsIn(store, source) | kAttributeArchive);
}

void ForgetBits(const std::u16string& key) {
  BitStore& store = CurrentStore();
  if (store.bits.erase(key) > 0) SaveStore(&store);
}

void ForgetBitsBelow(const std::u16string& key) {
  BitStore& store = CurrentStore();
  bool changed = false;
  for (auto it = store.bits.begin(); it != store.bits.end();) {
    if (KeyIsWithin(it->first, key)) {
      it = store.bits.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) SaveStore(&store);
}

void MarkArchive(const MappedPath& entry) {
  const uint32_t bits = StoredBits(entry);
  if ((bits & kAttributeArchive) == 0) StoreBits(entry, bits | kAttributeArchive);
}

void MoveBits(const std::u16string& from_key, const std::u16string& to_key) {
  BitStore& store = CurrentStore();
  std::map<std::u16string, uint32_t> moved;
  for (auto it = store.bits.begin(); it != store.bits.end();) {
    if (KeyIsWithin(it->first, from_key)) {
      moved[Rekey(it->first, from_key, to_key)] = it->second;
      it = store.bits.erase(it);
    } else {
      ++it;
    }
  }
  // Whatever was listed at the new place belonged to an entry that is gone.
  bool changed = !moved.empty();
  for (auto it = store.bits.begin(); it != store.bits.end();) {
    if (KeyIsWithin(it->first, to_key)) {
      it = store.bits.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  store.bits.merge(moved);
  if (changed) SaveStore(&store);
}

bool IsInUse(const std::u16string& key) {
  for (const std::u16string& path : Settings().files_in_use) {
    if (DeviceKey(path) == key) return true;
  }
  return false;
}

void MoveInUseMarks(const std::u16string& from_key, const std::u16string& to_key) {
  std::set<std::u16string>& marks = Settings().files_in_use;
  std::set<std::u16string> updated;
  for (const std::u16string& path : marks) {
    const std::u16string key = DeviceKey(path);
    updated.insert(KeyIsWithin(key, from_key) ? Rekey(key, from_key, to_key) : key);
  }
  marks = std::move(updated);
}

}  // namespace platform::host
