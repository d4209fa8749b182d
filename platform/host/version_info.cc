// Version resources of executable files on the simulated device (to be
// built): no file has a version for now.
#include "platform/platform.h"

namespace platform {

uint32_t GetFileVersionInfoSize(const std::u16string&) { return 0; }
bool GetFileVersionInfo(const std::u16string&, std::vector<uint8_t>*) { return false; }
bool VerQueryString(const std::vector<uint8_t>&, const std::u16string&, std::u16string*) { return false; }

}  // namespace platform
