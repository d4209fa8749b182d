#include "tools/tesdev/wine_registry.h"

#include <set>

namespace tesdev {
namespace {

constexpr std::string_view kClassesInMachine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES";
constexpr std::string_view kClassesRoot = "HKEY_CLASSES_ROOT";
// Keys that Wine itself writes while it runs (devices, drives, display,
// network, session, the 32-bit view):
// never the device's, and never to be taken from a running prefix.
constexpr std::string_view kPrefixOwnKeys[] = {
    "HKEY_LOCAL_MACHINE\\HARDWARE",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\NETWORKCARDS",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432NODE",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\CLASS",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\DEVICECLASSES",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\SERVICECURRENT",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\CONTROL\\VIDEO",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM",
    "HKEY_LOCAL_MACHINE\\SYSTEM\\MOUNTEDDEVICES",
    "HKEY_CURRENT_USER\\VOLATILE ENVIRONMENT",
};

}  // namespace

std::vector<std::string> PrefixOwnKeys() {
  std::vector<std::string> keys{std::string(kClassesInMachine)};
  for (std::string_view own : kPrefixOwnKeys) keys.emplace_back(own);
  return keys;
}

namespace {

bool IsPrefixOwn(std::string_view folded_path) {
  for (std::string_view own : kPrefixOwnKeys) {
    if (folded_path.compare(0, own.size(), own) == 0 &&
        (folded_path.size() == own.size() || folded_path[own.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return folded;
}

// The device form of a key path: classes keys named from HKEY_CLASSES_ROOT.
// Empty for HKEY_LOCAL_MACHINE\Software\Classes itself, which the device
// form has no name for besides the root.
std::string DevicePath(std::string_view path) {
  const std::string folded = Fold(path);
  if (folded.compare(0, kClassesInMachine.size(), kClassesInMachine) != 0) return std::string(path);
  if (folded.size() == kClassesInMachine.size()) return {};
  if (folded[kClassesInMachine.size()] != '\\') return std::string(path);
  return std::string(kClassesRoot) + std::string(path.substr(kClassesInMachine.size()));
}

// The name part of a value entry: "@" or the quoted name with its escapes.
std::string EntryName(std::string_view entry) {
  if (entry.empty() || entry[0] == '@') return "@";
  size_t i = 1;
  while (i < entry.size() && entry[i] != '"') i += (entry[i] == '\\') ? 2 : 1;
  return std::string(entry.substr(0, std::min(i + 1, entry.size())));
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string KeyLine(const std::string& path, bool remove) {
  return (remove ? "[-" : "[") + path + "]\r\n";
}

std::string RemovalLine(const std::string& name) { return name + "=-\r\n"; }

const RegSnapshotKey* Find(const RegSnapshot& snapshot, const std::string& folded) {
  auto found = snapshot.find(folded);
  return found == snapshot.end() ? nullptr : &found->second;
}

std::set<std::string> KeysOf(std::initializer_list<const RegSnapshot*> snapshots) {
  std::set<std::string> keys;
  for (const RegSnapshot* snapshot : snapshots) {
    for (const auto& [folded, key] : *snapshot) keys.insert(folded);
  }
  return keys;
}

}  // namespace

void AddToSnapshot(std::string_view reg_text, RegSnapshot* snapshot) {
  RegSnapshotKey* key = nullptr;
  RegSnapshotKey ignored;
  std::string* entry = nullptr;
  for (std::string_view line : Lines(reg_text)) {
    if (!line.empty() && line[0] == '[' && line.back() == ']') {
      const std::string path = DevicePath(line.substr(1, line.size() - 2));
      entry = nullptr;
      if (path.empty() || IsPrefixOwn(Fold(path))) {
        key = &ignored;
        continue;
      }
      key = &(*snapshot)[Fold(path)];
      key->path = path;
      continue;
    }
    if (key == nullptr) continue;
    if (!line.empty() && (line[0] == '"' || line[0] == '@')) {
      const std::string name = EntryName(line);
      const std::string folded = Fold(name);
      if (key->entries.find(folded) == key->entries.end()) key->order.push_back(folded);
      key->names[folded] = name;
      entry = &key->entries[folded];
      *entry = std::string(line);
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && entry != nullptr) {
      *entry += "\r\n";
      *entry += line;
    } else {
      entry = nullptr;
    }
  }
}

std::string DeviceChanges(const RegSnapshot& baseline, const RegSnapshot& image,
                          const RegSnapshot& after) {
  std::string out;
  for (const std::string& folded : KeysOf({&image, &after})) {
    const RegSnapshotKey* before = Find(baseline, folded);
    const RegSnapshotKey* held = Find(image, folded);
    const RegSnapshotKey* now = Find(after, folded);
    if (now == nullptr) {
      if (held != nullptr) out += KeyLine(held->path, true) + "\r\n";
      continue;
    }
    std::string values;
    for (const std::string& name : now->order) {
      const std::string& entry = now->entries.at(name);
      const bool prefix_own = before != nullptr && before->entries.count(name) > 0 &&
                              before->entries.at(name) == entry;
      if (!prefix_own) values += entry + "\r\n";
    }
    std::set<std::string> removed;
    for (const RegSnapshotKey* earlier : {held, before}) {
      if (earlier == nullptr) continue;
      for (const std::string& name : earlier->order) {
        if (now->entries.count(name) == 0 && removed.insert(name).second) {
          values += RemovalLine(earlier->names.at(name));
        }
      }
    }
    if (held == nullptr && before != nullptr && values.empty()) continue;
    out += KeyLine(now->path, false) + values + "\r\n";
  }
  return out;
}

std::string RevertChanges(const RegSnapshot& baseline, const RegSnapshot& after) {
  std::string out;
  for (const std::string& folded : KeysOf({&baseline, &after})) {
    const RegSnapshotKey* before = Find(baseline, folded);
    const RegSnapshotKey* now = Find(after, folded);
    if (before == nullptr) {
      out += KeyLine(now->path, true) + "\r\n";
      continue;
    }
    std::string values;
    for (const std::string& name : before->order) {
      const std::string& entry = before->entries.at(name);
      if (now == nullptr || now->entries.count(name) == 0 || now->entries.at(name) != entry) {
        values += entry + "\r\n";
      }
    }
    if (now != nullptr) {
      for (const std::string& name : now->order) {
        if (before->entries.count(name) == 0) values += RemovalLine(now->names.at(name));
      }
    }
    if (now != nullptr && values.empty()) continue;
    out += KeyLine(before->path, false) + values + "\r\n";
  }
  return out;
}

}  // namespace tesdev
