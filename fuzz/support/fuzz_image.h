// Device images for the fuzz targets: a template image made once per process
// in a memory-backed folder, and a fresh copy of it for every input.
#ifndef TES_FUZZ_SUPPORT_FUZZ_IMAGE_H_
#define TES_FUZZ_SUPPORT_FUZZ_IMAGE_H_

#include <string>
#include <string_view>

namespace tes::fuzz {

// Host folder of this process's work area (under /dev/shm where there is
// one), made on first use and removed when the process exits.
const std::string& WorkFolder();

// A standard image (as `tesdev init` makes it) at WorkFolder()/name, made on
// first use; with `with_example` it also holds the example package's files,
// device settings and registry.
const std::string& TemplateImage(const std::string& name, bool with_example);

// Replaces the image at `image` by a copy of `template_image`.
void CopyImage(const std::string& template_image, const std::string& image);

// Makes the image at `image` equal to `template_image` again (names, kinds,
// permissions, file bytes, link targets), copying only what changed since
// the image was last made so: an entry whose status change time, identity
// and size are as they were then is kept. The template must not change.
void ResetImage(const std::string& template_image, const std::string& image);

// Writes `bytes` to the device path of an unattached image (folders made as
// needed; '\' taken as the separator, names as written).
void WriteImageFile(const std::string& image, std::string_view device_path,
                    std::string_view bytes);
// The bytes of a file of the image; empty when it cannot be read.
std::string ReadImageFile(const std::string& image, std::string_view device_path);
bool ImageFileExists(const std::string& image, std::string_view device_path);

// Stops the process with a message: a property that a target checks failed.
[[noreturn]] void Violated(const char* what);

}  // namespace tes::fuzz

#endif  // TES_FUZZ_SUPPORT_FUZZ_IMAGE_H_
