// The registry of a Wine prefix next to the registry of a device image: .reg
// texts split into keys and values, and the changes between two of them.
//
// Key paths are in the device's form: Wine keeps HKEY_CLASSES_ROOT below
// HKEY_LOCAL_MACHINE\Software\Classes, and those keys are named from
// HKEY_CLASSES_ROOT here. Paths and value names compare without regard to
// ASCII case; a value's entry is its text as the file writes it. Keys that
// Wine writes for itself while it runs (devices, drives, display) are left
// out of every snapshot.
#ifndef TES_TOOLS_TESDEV_WINE_REGISTRY_H_
#define TES_TOOLS_TESDEV_WINE_REGISTRY_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tesdev {

struct RegSnapshotKey {
  std::string path;                           // as written
  std::vector<std::string> order;             // folded value names, in file order
  std::map<std::string, std::string> names;   // folded name -> name as written ("@" or "\"x\"")
  std::map<std::string, std::string> entries; // folded name -> whole entry text
};

// Folded key path -> key.
using RegSnapshot = std::map<std::string, RegSnapshotKey>;

// Keys that the prefix keeps for itself (folded): Wine's classes below
// HKEY_LOCAL_MACHINE and what Wine writes while it runs.
std::vector<std::string> PrefixOwnKeys();

// Adds the keys of a .reg text (UTF-8, CR LF or LF) to *snapshot.
void AddToSnapshot(std::string_view reg_text, RegSnapshot* snapshot);

// The .reg text (without its header) that brings a device registry that held
// `image` before the run to the state that the prefix shows after it:
// `baseline` is the prefix's registry before the image was loaded,
// `after` the prefix's registry after the run. Keys and values the prefix
// holds for itself and the run left alone are not carried over.
std::string DeviceChanges(const RegSnapshot& baseline, const RegSnapshot& image,
                          const RegSnapshot& after);

// The .reg text (without its header) that brings the prefix back from
// `after` to `baseline`.
std::string RevertChanges(const RegSnapshot& baseline, const RegSnapshot& after);

}  // namespace tesdev

#endif  // TES_TOOLS_TESDEV_WINE_REGISTRY_H_
