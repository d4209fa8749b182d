// The simulated device's library loader, COM and service manager.
//
// A library is a PE image on the device; its procedures are the names of its
// export table. Nothing is ever executed: a procedure's call is answered from
// device.json ("libraries": device path -> {procedure name: status}, default
// 0) and recorded in the journal. "Coredll.dll" is always loaded and exports
// the service manager's "GetServiceHandle", "ActivateService" and
// "DeregisterService", unless device.json says otherwise ("coredll":
// {"loaded": false} or {"missing": [procedure names]}).
//
// The running services are the "services" list of the attached device's
// settings (instance names such as "ABC1:", or {"instance": ..., "can_stop":
// false} for one that refuses to stop): the list device.json gives is the
// state at attach, and the service manager keeps it up to date, so that
// attaching an image again starts from its device.json. A stopped entry
// becomes null so that the handles of the others, their positions, stay valid.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/pe_image.h"
#include "platform/platform.h"

namespace platform {

struct Procedure {
  Module* module = nullptr;
  std::u16string name;
};

struct Module {
  std::u16string path;        // as given to LoadLibrary; "Coredll.dll" for the system library
  std::u16string folded_path; // comparison form of the path
  std::string image_dir;      // image the library was loaded from
  std::vector<std::unique_ptr<Procedure>> procedures;
  int loads = 0;
};

namespace {

constexpr char16_t kCoredllName[] = u"Coredll.dll";
constexpr char16_t kGetServiceHandle[] = u"GetServiceHandle";
constexpr char16_t kActivateService[] = u"ActivateService";
constexpr char16_t kDeregisterService[] = u"DeregisterService";
constexpr ServiceHandle kFirstServiceHandle = 0x100;
// Status of a call through a null, released or mismatched procedure (E_POINTER).
constexpr int32_t kStatusInvalidPointer = static_cast<int32_t>(0x80004003u);
constexpr int32_t kStatusInvalidArgument = static_cast<int32_t>(0x80070057u);

struct LibraryState {
  std::vector<std::unique_ptr<Module>> modules;
  std::unique_ptr<Module> coredll;
  int com_initializations = 0;
};

std::unique_ptr<Module> MakeCoredll() {
  auto module = std::make_unique<Module>();
  module->path = kCoredllName;
  module->folded_path = host::FoldDevicePath(kCoredllName);
  for (const char16_t* name : {kGetServiceHandle, kActivateService, kDeregisterService}) {
    module->procedures.push_back(std::make_unique<Procedure>(Procedure{module.get(), name}));
  }
  module->loads = 1;
  return module;
}

LibraryState& State() {
  static LibraryState state{{}, MakeCoredll(), 0};
  return state;
}

std::string Utf8(std::u16string_view text) { return host::WideToUtf8(text); }

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::u16string BaseName(std::u16string_view path) {
  size_t separator = path.find_last_of(u"\\/");
  return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

// ---- Settings of device.json ----

bool CoredllLoaded() {
  const nlohmann::json& coredll = host::Settings().coredll;
  if (!coredll.is_object() || !coredll.contains("loaded")) return true;
  return !coredll["loaded"].is_boolean() || coredll["loaded"].get<bool>();
}

bool CoredllProcedureMissing(std::u16string_view name) {
  const nlohmann::json& coredll = host::Settings().coredll;
  if (!coredll.is_object() || !coredll.contains("missing")) return false;
  for (const auto& missing : coredll["missing"]) {
    if (missing.is_string() && EqualNoCase(host::Utf8ToWide(missing.get<std::string>()), name)) {
      return true;
    }
  }
  return false;
}

// A status from device.json: a number from -2^31 to 2^32-1 (taken as its
// 32-bit pattern, so 2147500037 is 0x80004005) or a text such as "0x80004005".
bool StatusFromJson(const nlohmann::json& value, int32_t* status) {
  int64_t number = 0;
  if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    try {
      size_t used = 0;
      number = std::stoll(text, &used, 0);
      if (used != text.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    return false;
  }
  if (number < INT32_MIN || number > static_cast<int64_t>(UINT32_MAX)) return false;
  *status = static_cast<int32_t>(static_cast<uint32_t>(number & 0xFFFFFFFF));
  return true;
}

int32_t ConfiguredStatus(const Module& module, std::u16string_view procedure) {
  const nlohmann::json& libraries = host::Settings().libraries;
  if (!libraries.is_object()) return 0;
  for (const auto& [path, procedures] : libraries.items()) {
    if (host::FoldDevicePath(host::Utf8ToWide(path)) != module.folded_path) continue;
    if (!procedures.is_object()) return 0;
    for (const auto& [name, value] : procedures.items()) {
      int32_t status = 0;
      if (EqualNoCase(host::Utf8ToWide(name), procedure) && StatusFromJson(value, &status)) {
        return status;
      }
    }
    return 0;
  }
  return 0;
}

// ---- Loaded modules ----

bool IsLoaded(const Module* module) {
  if (module == nullptr) return false;
  if (module == State().coredll.get()) return CoredllLoaded();
  for (const auto& loaded : State().modules) {
    if (loaded.get() == module) return true;
  }
  return false;
}

bool IsLive(const Procedure* procedure) { return procedure != nullptr && IsLoaded(procedure->module); }

// The procedure is the named service procedure of the system library.
bool IsServiceProcedure(const Procedure* procedure, std::u16string_view name) {
  return IsLive(procedure) && procedure->module == State().coredll.get() && procedure->name == name;
}

Module* FindLoaded(const std::u16string& folded_path) {
  for (const auto& module : State().modules) {
    if (module->folded_path == folded_path && module->image_dir == host::ImageDir()) {
      return module.get();
    }
  }
  return nullptr;
}

// Reads the whole device file; false with the read's error.
bool ReadDeviceFile(const std::u16string& path, std::vector<uint8_t>* bytes) {
  File* file = OpenFileForRead(path);
  if (file == nullptr) return false;
  bytes->assign(static_cast<size_t>(GetFileSize(file)), 0);
  size_t total = 0;
  bool ok = true;
  while (ok && total < bytes->size()) {
    size_t read = 0;
    ok = ReadFile(file, bytes->data() + total, bytes->size() - total, &read) && read > 0;
    total += read;
  }
  CloseFile(file);
  bytes->resize(total);
  return ok;
}

void JournalLoad(const std::u16string& path, bool loaded, uint32_t error) {
  host::AppendJournal({{"event", "load_library"}, {"path", Utf8(path)}, {"loaded", loaded},
                       {"error", error}});
}

Module* FailLoad(const std::u16string& path, uint32_t error) {
  SetLastError(error);
  JournalLoad(path, false, error);
  return nullptr;
}

// ---- Running services ----

nlohmann::json& RunningServices() {
  nlohmann::json& services = host::Settings().services;
  if (!services.is_array()) services = nlohmann::json::array();
  return services;
}

std::u16string InstanceOf(const nlohmann::json& entry) {
  if (entry.is_string()) return host::Utf8ToWide(entry.get<std::string>());
  if (entry.is_object() && entry.contains("instance") && entry["instance"].is_string()) {
    return host::Utf8ToWide(entry["instance"].get<std::string>());
  }
  return u"";
}

bool CanStop(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("can_stop")) return true;
  return !entry["can_stop"].is_boolean() || entry["can_stop"].get<bool>();
}

ServiceHandle FindRunning(std::u16string_view instance) {
  const nlohmann::json& services = RunningServices();
  for (size_t i = 0; i < services.size(); ++i) {
    std::u16string running = InstanceOf(services[i]);
    if (!running.empty() && EqualNoCase(running, instance)) {
      return kFirstServiceHandle + static_cast<ServiceHandle>(i);
    }
  }
  return kInvalidServiceHandle;
}

// The running entry behind a handle, or null.
nlohmann::json* RunningEntry(ServiceHandle handle) {
  nlohmann::json& services = RunningServices();
  if (handle < kFirstServiceHandle) return nullptr;
  const auto index = static_cast<size_t>(handle - kFirstServiceHandle);
  if (index >= services.size() || InstanceOf(services[index]).empty()) return nullptr;
  return &services[index];
}

bool ReadRegistryText(RegKey key, const std::u16string& name, std::u16string* text) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (RegQueryValueEx(key, name, &type, nullptr, &size) != 0) return false;
  std::vector<uint8_t> data(size);
  if (RegQueryValueEx(key, name, &type, data.data(), &size) != 0) return false;
  text->clear();
  for (size_t i = 0; i + 1 < size; i += 2) {
    auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == u'\0') break;
    text->push_back(c);
  }
  return true;
}

bool ReadRegistryNumber(RegKey key, const std::u16string& name, int32_t* number) {
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  if (RegQueryValueEx(key, name, &type, data, &size) != 0) return false;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | data[i];
  *number = static_cast<int32_t>(value);
  return true;
}

// The device path of a service's "Dll": a bare file name lies in \Windows.
std::u16string ServiceDllPath(const std::u16string& dll) {
  if (dll.find_first_of(u"\\/") == std::u16string::npos) return u"\\Windows\\" + dll;
  return dll;
}

bool IsDeviceFile(const std::u16string& path) {
  const uint32_t attributes = GetFileAttributes(path);
  return attributes != kInvalidAttributes && (attributes & kAttributeDirectory) == 0;
}

// What the service manager needs from "\Services\NAME": the instance name the
// service runs as, once its "Dll" is found on the device. 0 or the error.
uint32_t ReadServiceRegistration(const std::u16string& name, std::u16string* instance) {
  RegKey key = 0;
  if (RegOpenKeyEx(kHkeyLocalMachine, u"Services\\" + name, 0, &key) != 0) return kErrorFileNotFound;
  std::u16string dll;
  std::u16string prefix;
  int32_t index = 0;
  const bool has_dll = ReadRegistryText(key, u"Dll", &dll) && !dll.empty();
  ReadRegistryText(key, u"Prefix", &prefix);
  ReadRegistryNumber(key, u"Index", &index);
  RegCloseKey(key);
  if (!has_dll) return kErrorFileNotFound;
  if (!IsDeviceFile(ServiceDllPath(dll))) return kErrorModNotFound;
  std::string digits = std::to_string(index);
  *instance = prefix + std::u16string(digits.begin(), digits.end()) + u":";
  return kErrorSuccess;
}

}  // namespace

// ---- Libraries ----

Module* LoadLibrary(const std::u16string& path) {
  if (!host::DeviceIsOpen()) return FailLoad(path, kErrorModNotFound);
  const std::u16string folded = host::FoldDevicePath(path);
  if (Module* loaded = FindLoaded(folded)) {
    ++loaded->loads;
    JournalLoad(path, true, kErrorSuccess);
    return loaded;
  }
  const uint32_t attributes = GetFileAttributes(path);
  if (attributes == kInvalidAttributes) return FailLoad(path, kErrorModNotFound);
  if (attributes & kAttributeDirectory) return FailLoad(path, kErrorAccessDenied);
  std::vector<uint8_t> bytes;
  if (!ReadDeviceFile(path, &bytes)) return FailLoad(path, GetLastError());
  host::PeImage image;
  if (!host::ParsePeImage(bytes, &image)) return FailLoad(path, kErrorBadExeFormat);

  auto module = std::make_unique<Module>();
  module->path = path;
  module->folded_path = folded;
  module->image_dir = host::ImageDir();
  module->loads = 1;
  for (const std::string& name : host::ExportNames(bytes, image)) {
    module->procedures.push_back(
        std::make_unique<Procedure>(Procedure{module.get(), host::Utf8ToWide(name)}));
  }
  State().modules.push_back(std::move(module));
  JournalLoad(path, true, kErrorSuccess);
  return State().modules.back().get();
}

Module* GetModuleHandle(const std::u16string& name) {
  const std::u16string wanted = BaseName(name);
  if (CoredllLoaded() && (EqualNoCase(wanted, kCoredllName) || EqualNoCase(wanted, u"Coredll"))) {
    return State().coredll.get();
  }
  for (const auto& module : State().modules) {
    if (module->image_dir == host::ImageDir() &&
        (module->folded_path == host::FoldDevicePath(name) ||
         EqualNoCase(BaseName(module->path), wanted))) {
      return module.get();
    }
  }
  SetLastError(kErrorModNotFound);
  return nullptr;
}

Procedure* GetProcAddress(Module* module, const std::u16string& name) {
  if (!IsLoaded(module)) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  const bool system = module == State().coredll.get();
  for (const auto& procedure : module->procedures) {
    // Export names are case-sensitive.
    if (procedure->name == name && !(system && CoredllProcedureMissing(name))) {
      return procedure.get();
    }
  }
  SetLastError(kErrorProcNotFound);
  return nullptr;
}

bool FreeLibrary(Module* module) {
  if (!IsLoaded(module)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (module == State().coredll.get()) return true;
  host::AppendJournal({{"event", "free_library"}, {"path", Utf8(module->path)}});
  if (--module->loads > 0) return true;
  auto& modules = State().modules;
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (it->get() == module) {
      modules.erase(it);
      break;
    }
  }
  return true;
}

// ---- COM ----

int32_t CoInitializeEx(void* reserved, uint32_t flags) {
  int32_t result = kStatusInvalidArgument;
  if (reserved == nullptr) result = State().com_initializations++ == 0 ? 0 : 1;
  host::AppendJournal({{"event", "co_initialize"}, {"flags", flags}, {"result", result}});
  return result;
}

void CoUninitialize() {
  if (State().com_initializations > 0) --State().com_initializations;
  host::AppendJournal({{"event", "co_uninitialize"}});
}

// ---- Calls ----

int32_t CallStatusProcedure(Procedure* procedure) {
  if (!IsLive(procedure) || procedure->module == State().coredll.get()) {
    return kStatusInvalidPointer;
  }
  const int32_t status = ConfiguredStatus(*procedure->module, procedure->name);
  host::AppendJournal({{"event", "call_procedure"},
                       {"library", Utf8(procedure->module->path)},
                       {"procedure", Utf8(procedure->name)},
                       {"result", status}});
  return status;
}

ServiceHandle CallGetServiceHandle(Procedure* procedure, const std::u16string& instance) {
  if (!IsServiceProcedure(procedure, kGetServiceHandle)) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidServiceHandle;
  }
  const ServiceHandle handle = FindRunning(instance);
  if (handle == kInvalidServiceHandle) SetLastError(kErrorServiceNotActive);
  host::AppendJournal(
      {{"event", "get_service_handle"}, {"instance", Utf8(instance)}, {"handle", handle}});
  return handle;
}

ServiceHandle CallActivateService(Procedure* procedure, const std::u16string& name,
                                  uint32_t context) {
  if (!IsServiceProcedure(procedure, kActivateService)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::u16string instance;
  uint32_t error = ReadServiceRegistration(name, &instance);
  if (error == kErrorSuccess && FindRunning(instance) != kInvalidServiceHandle) {
    error = kErrorServiceAlreadyRunning;
  }
  ServiceHandle handle = 0;
  if (error == kErrorSuccess) {
    RunningServices().push_back(Utf8(instance));
    handle = kFirstServiceHandle + static_cast<ServiceHandle>(RunningServices().size() - 1);
  } else {
    SetLastError(error);
  }
  host::AppendJournal({{"event", "activate_service"},
                       {"name", Utf8(name)},
                       {"context", context},
                       {"instance", Utf8(instance)},
                       {"handle", handle},
                       {"error", error}});
  return handle;
}

int32_t CallDeregisterService(Procedure* procedure, ServiceHandle handle) {
  if (!IsServiceProcedure(procedure, kDeregisterService)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  nlohmann::json* entry = RunningEntry(handle);
  std::u16string instance;
  bool stopped = false;
  if (entry == nullptr) {
    SetLastError(kErrorInvalidHandle);
  } else if (!CanStop(*entry)) {
    instance = InstanceOf(*entry);
    SetLastError(kErrorAccessDenied);
  } else {
    instance = InstanceOf(*entry);
    *entry = nullptr;
    stopped = true;
  }
  host::AppendJournal({{"event", "deregister_service"},
                       {"handle", handle},
                       {"instance", Utf8(instance)},
                       {"stopped", stopped}});
  return stopped ? 1 : 0;
}

}  // namespace platform
