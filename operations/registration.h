// "[REGISTER]", "[UNREGISTER]" (COM self-registration with shared-library
// reference counts) and "[SERVICE]" (start and stop of the device's services).
#ifndef TES_OPERATIONS_REGISTRATION_H_
#define TES_OPERATIONS_REGISTRATION_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tes {

// Loads the library at the resolved path and calls its "DllRegisterServer"
// inside CoInitializeEx/CoUninitialize; on a status >= 0 counts one more
// reference to it. 1, or 0 when the library cannot be loaded, lacks
// "DllRegisterServer" or that returns a negative status.
int RegisterComponent(const std::string& path);
// Calls the library's "DllUnregisterServer" (status ignored) and releases one
// reference. Always 1: a library that cannot be loaded or has no such
// procedure counts as unregistered.
int UnregisterComponent(const std::string& path);

// Reference counts: a DWORD value named by the library's path under the key
// "SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs" of
// HKEY_LOCAL_MACHINE. The key is never created; any registry failure leaves
// the count as it was.
// Adds one, starting at 1, when the file exists on the device.
void AddSharedDllReference(const std::u16string& path);
// Takes one away; the value goes when the count reaches 0, when it was 0 or
// unreadable, or when the file is no longer on the device.
void ReleaseSharedDllReference(const std::u16string& path);

// Whether "[SERVICE]" knows the key: "start" or "stop", compared
// case-sensitively ('Start' is not known); an entry with any other key fails.
bool ServiceKeyIsKnown(std::string_view key);
// Key "start" or "stop" (case-sensitive), value the service name: the result
// of StartDeviceService / StopDeviceService; 0 for any other key, with no log line.
int RunServiceEntry(const std::string& key, const std::string& value);
// The instance name ("ABC1:") from "Prefix" and "Index" of the key
// HKEY_LOCAL_MACHINE "\Services\<service>": nonzero when the key opens and
// at least one of the two values could be read (the other counts as empty or 0).
int ReadServiceInstanceName(const std::string& service, std::u16string* instance);
// Activates the service unless its instance is already running, writing the
// outcome into the processing log. 1 / 0.
int StartDeviceService(const std::string& service);
// Deregisters the service's running instance, writing the outcome into the
// processing log. 1 also when there is nothing to stop; 0 when the settings
// are missing or the service refused to stop.
int StopDeviceService(const std::string& service);

}  // namespace tes

#endif  // TES_OPERATIONS_REGISTRATION_H_
