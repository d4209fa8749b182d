// The reader of device.json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::host::DeviceSettings settings;
  std::string error;
  platform::host::ParseDeviceSettings(text, "device.json", &settings, &error);
  return 0;
}
