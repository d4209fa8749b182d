// The .reg reader of `tesdev reg import`, and the writer over what it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tesdev/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<tesdev::RegFileKey> keys;
  tesdev::RegFileError error;
  if (!tesdev::ParseRegFile(bytes, &keys, &error)) return 0;
  for (const tesdev::RegFileKey& key : keys) {
    platform::RegKey root = 0;
    std::u16string sub_key;
    tesdev::SplitRootPath(key.path, &root, &sub_key);
    tesdev::FormatRegKey(key.path, key.values);
  }
  return 0;
}
