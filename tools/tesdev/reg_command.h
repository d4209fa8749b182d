// tesdev reg export and tesdev reg import: the registry of a device image as
// a .reg file, and a .reg file applied to it.
#ifndef TES_TOOLS_TESDEV_REG_COMMAND_H_
#define TES_TOOLS_TESDEV_REG_COMMAND_H_

#include <string>
#include <string_view>

namespace tesdev {

// Prints the whole registry, or the key `key` ("HKEY_LOCAL_MACHINE\Software\X";
// null for all) with its subkeys, as a version 5.00 .reg file in UTF-8 on
// standard output, keys and values in name order. Exit code 0, or 2 with one
// line on standard error.
int ExportRegistryCommand(const std::string& image, const std::string* key);

// Applies the .reg file `file` to the registry of the image. The whole file is
// checked first: a line that is not well formed changes nothing and exits
// with 2, naming the file, the line number and the line. Exit code 0, or 2.
int ImportRegistryCommand(const std::string& image, const std::string& file);

// The whole registry of the attached device as a .reg text (as the export
// command prints it); false with *error.
bool ExportAttachedRegistry(std::string* out, std::string* error);
// Applies a .reg text to the attached device; `name` stands for the text in
// messages. False with *error at the first line that is refused or fails.
bool ImportIntoAttachedRegistry(std::string_view bytes, const std::string& name,
                                std::string* error);

}  // namespace tesdev

#endif  // TES_TOOLS_TESDEV_REG_COMMAND_H_
