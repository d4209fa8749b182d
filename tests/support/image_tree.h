// Whole device images for the fault tests: the example package's image, its
// files read as a tree, whole restores run on an image.
#ifndef TES_TESTS_SUPPORT_IMAGE_TREE_H_
#define TES_TESTS_SUPPORT_IMAGE_TREE_H_

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tes::testing {

// Device path of the example package's restore program.
inline constexpr char kExampleProgram[] = "\\Storage Card\\Pkg\\Restore\\CvPrdRst.exe";

// Makes at `image` (a folder that does not exist yet) the example image as
// the demo does, without the first-boot welcome shortcut: the package files,
// device.json and the registry of examples/image. Leaves no image attached.
void MakeExampleImage(const std::string& image);

// The regular files below the image's fs/ by their host path relative to it
// ("Windows/demo.ini"), with their bytes.
using FileTree = std::map<std::string, std::string>;
FileTree ReadFileTree(const std::string& image);

// The image's device.json (an empty object when there is none), and the
// same written back.
nlohmann::json ReadSettingsFile(const std::string& image);
void WriteSettingsFile(const std::string& image, const nlohmann::json& settings);

// Attaches the image as `program`, runs the whole restore with fresh
// process state, and detaches it again.
void RunWholeRestore(const std::string& image, const std::string& program = kExampleProgram);

// `tesdev reg export IMAGE`: the whole registry as text.
std::string ExportRegistryText(const std::string& image);

// Copies the whole image folder to `to`, which must not exist.
void CopyImageFolder(const std::string& from, const std::string& to);

}  // namespace tes::testing

#endif  // TES_TESTS_SUPPORT_IMAGE_TREE_H_
