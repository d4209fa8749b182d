// "[REGISTER]", "[UNREGISTER]" and "[SERVICE]", and the simulated device's
// library loader, COM and service manager behind them.
#include "operations/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/device.h"
#include "platform/platform.h"
#include "script/interpreter.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

using nlohmann::json;

constexpr char16_t kSharedDlls[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
constexpr char kLibrary[] = "\\Windows\\comp.dll";
// Must stay the same path as kLibrary: the narrow form goes to the registration calls, this one
// names the count in the registry.
constexpr char16_t kLibraryWide[] = u"\\Windows\\comp.dll";

// Binary mode keeps the library's bytes unchanged. A file that cannot be opened yields an empty
// string, not an error here.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TES_SOURCE_DIR) + "/tests/fixtures/registration/" + name,
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lowest byte first, as the registry stores a DWORD: 5 becomes {5, 0, 0, 0} and 0x0102 becomes {2,
// 1, 0, 0}.
std::vector<uint8_t> DwordBytes(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

std::vector<uint8_t> TextBytes(std::u16string_view text) {
  return testing::RegistryStringBytes(text);
}

class RegistrationTest : public testing::DeviceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before the device directory is made. With "\\Pkg" as
    // install directory, paths starting with ".\\" resolve below it and the processing log is read
    // from there.
    DeviceTest::SetUp();
    MakeDeviceDir("\\Pkg");
    Process().install_directory = "\\Pkg";
  }

  // The default fixture exports both DllRegisterServer and DllUnregisterServer; "plain.dll" loads
  // as well but has no DllRegisterServer.
  void InstallLibrary(std::string_view device_path, const std::string& fixture = "component.dll") {
    WriteDeviceFile(device_path, Fixture(fixture));
  }

  // The shared-library count of a path; none when it has no value.
  std::optional<uint32_t> SharedCount(const std::u16string& path) const {
    platform::RegKey key = 0;
    // A missing SharedDLLs key also counts as none, so a caller cannot tell it from a missing
    // value.
    if (platform::RegOpenKeyEx(platform::kHkeyLocalMachine, kSharedDlls, 0, &key) != 0) {
      return std::nullopt;
    }
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    const int32_t status = platform::RegQueryValueEx(key, path, &type, data, &size);
    platform::RegCloseKey(key);
    if (status != 0) return std::nullopt;
    // A wrong type or size fails the test but does not stop the function, since ASSERT cannot be
    // used where a value is returned.
    EXPECT_EQ(type, platform::kRegDword);
    EXPECT_EQ(size, 4u);
    // Reverses DwordBytes. The top byte is widened to unsigned before the shift so that it cannot
    // run into the sign bit of an int.
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  }

  // Goes through SetValue, which opens the key with RegCreateKeyEx and so creates it when it is
  // not there.
  void SetSharedCount(const std::u16string& path, uint32_t count) const {
    SetValue(kSharedDlls, path, platform::kRegDword, DwordBytes(count));
  }

  // The key itself must exist, but the result of the deletion is ignored, so clearing a path that
  // has no count is fine.
  void ClearSharedCount(const std::u16string& path) const {
    platform::RegKey key = 0;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::kHkeyLocalMachine, kSharedDlls,
                                     platform::kKeyAllAccess, &key),
              0);
    platform::RegDeleteValue(key, path);
    platform::RegCloseKey(key);
  }

  static void SetValue(const std::u16string& key_path, const std::u16string& name, uint32_t type,
                       const std::vector<uint8_t>& data) {
    platform::RegKey key = 0;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::kHkeyLocalMachine, key_path,
                                       platform::kKeyAllAccess, &key),
              0);
    ASSERT_EQ(platform::RegSetValueEx(key, name, type, data.data(),
                                      static_cast<uint32_t>(data.size())),
              0);
    platform::RegCloseKey(key);
  }

  // A service's settings key "\Services\NAME"; empty texts and a negative
  // index leave the value out.
  static void MakeService(const std::u16string& name, std::u16string_view prefix, int32_t index,
                          std::u16string_view dll = u"svc.dll") {
    const std::u16string key = u"Services\\" + name;
    platform::RegKey handle = 0;
    // The key is created even when every value is left out, which lets a test tell a service with
    // an empty key from one with no key at all.
    ASSERT_EQ(platform::RegCreateKeyEx(platform::kHkeyLocalMachine, key, platform::kKeyAllAccess,
                                       &handle),
              0);
    platform::RegCloseKey(handle);
    if (!prefix.empty()) SetValue(key, u"Prefix", platform::kRegSz, TextBytes(prefix));
    // Zero is a real index and is written; only a negative one means that the value is absent.
    if (index >= 0) {
      SetValue(key, u"Index", platform::kRegDword, DwordBytes(static_cast<uint32_t>(index)));
    }
    if (!dll.empty()) SetValue(key, u"Dll", platform::kRegSz, TextBytes(dll));
  }

  // Runs `operation` with the processing log open and returns what it logged.
  template <typename Operation>
  std::string Logged(Operation operation, int* result) {
    std::string log_path;
    // EXPECT is used because this function returns a string. The operation runs between opening
    // and closing the log, and the file is read only after it has been closed.
    EXPECT_EQ(OpenLog(&log_path), 1);
    *result = operation();
    CloseLog();
    return ReadDeviceFile("\\Pkg\\TesProc.dat");
  }

  std::string StartLogged(const std::string& service, int* result) {
    // The lambda may capture by reference because Logged runs it before returning.
    return Logged([&] { return RunServiceEntry("start", service); }, result);
  }
  std::string StopLogged(const std::string& service, int* result) {
    return Logged([&] { return RunServiceEntry("stop", service); }, result);
  }

  // Keeps the journal's order, so a test can compare the whole sequence of device calls and not
  // just their presence.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const json& event : Journal()) names.push_back(event["event"].get<std::string>());
    return names;
  }

  std::vector<json> EventsNamed(const std::string& name) const {
    std::vector<json> events;
    for (const json& event : Journal()) {
      if (event["event"] == name) events.push_back(event);
    }
    return events;
  }

  // Runs a restore script below \Pkg\Restore and returns its processing log
  // (from the err folder when an entry failed).
  std::string RunScript(const std::string& body) {
    // The header line is supplied here, so `body` starts directly with its first section.
    WriteDeviceFile("\\Pkg\\Restore\\CvPrdRst.dat", "[TESSARINE]\r\n" + body);
    ProcessScript("\\Pkg\\Restore\\CvPrdRst.dat");
    if (DeviceFileExists("\\Pkg\\TesProc.dat")) return ReadDeviceFile("\\Pkg\\TesProc.dat");
    return ReadDeviceFile("\\Pkg\\Restore\\err\\CvPrdRst.dat.err");
  }
};

// ---- The simulated library loader and COM ----

TEST_F(RegistrationTest, LoaderFindsExportsAndReportsWin32Errors) {
  InstallLibrary(kLibrary);
  InstallLibrary("\\Windows\\plain.dll", "plain.dll");
  // The text starts with the "MZ" signature, so the loader has to look past the first two bytes to
  // refuse it.
  WriteDeviceFile("\\Windows\\text.dll", "MZ but not a PE image");

  EXPECT_EQ(platform::LoadLibrary(u"\\Windows\\missing.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);
  EXPECT_EQ(platform::LoadLibrary(u"\\Windows\\text.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBadExeFormat);

  // The path is spelled in another case than the installed file and must still load.
  platform::Module* comp = platform::LoadLibrary(u"\\WINDOWS\\COMP.DLL");
  ASSERT_NE(comp, nullptr);
  EXPECT_NE(platform::GetProcAddress(comp, u"DllRegisterServer"), nullptr);
  EXPECT_NE(platform::GetProcAddress(comp, u"DllUnregisterServer"), nullptr);
  // Unlike file paths, export names are case-sensitive.
  EXPECT_EQ(platform::GetProcAddress(comp, u"dllregisterserver"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);

  platform::Module* plain = platform::LoadLibrary(u"\\Windows\\plain.dll");
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(platform::GetProcAddress(plain, u"Helper"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(plain, u"DllRegisterServer"), nullptr);

  // A second load is the same module; it stays until the last free.
  EXPECT_EQ(platform::LoadLibrary(kLibraryWide), comp);
  // The library was loaded twice under two spellings and has two references. The first free leaves
  // its exports reachable, the second unloads it, and the third has nothing left to free.
  EXPECT_TRUE(platform::FreeLibrary(comp));
  EXPECT_NE(platform::GetProcAddress(comp, u"DllRegisterServer"), nullptr);
  EXPECT_TRUE(platform::FreeLibrary(comp));
  EXPECT_FALSE(platform::FreeLibrary(comp));
  EXPECT_TRUE(platform::FreeLibrary(plain));

  const std::vector<json> loads = EventsNamed("load_library");
  // In order: the missing file, the text file, the component, the plain library and the
  // component's second load. Failed loads are recorded too.
  ASSERT_EQ(loads.size(), 5u);
  EXPECT_EQ(loads[0]["path"], "\\Windows\\missing.dll");
  EXPECT_EQ(loads[0]["loaded"], false);
  EXPECT_EQ(loads[0]["error"], 126);
  EXPECT_EQ(loads[1]["error"], 193);
  EXPECT_EQ(loads[2]["loaded"], true);
  EXPECT_EQ(loads[2]["error"], 0);
  // Three frees succeeded; the refused fourth one leaves no event.
  EXPECT_EQ(EventsNamed("free_library").size(), 3u);
}

TEST_F(RegistrationTest, ComCountsNestedInitialisation) {
  EXPECT_EQ(platform::CoInitializeEx(nullptr, 0), 0);
  // 1 is S_FALSE: COM was already initialised. This call still counts, so two uninitialise calls
  // are needed before the next initialisation returns 0 again.
  EXPECT_EQ(platform::CoInitializeEx(nullptr, 0), 1);
  platform::CoUninitialize();
  platform::CoUninitialize();
  EXPECT_EQ(platform::CoInitializeEx(nullptr, 0), 0);
  platform::CoUninitialize();
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"co_initialize", "co_initialize",
                                                    "co_uninitialize", "co_uninitialize",
                                                    "co_initialize", "co_uninitialize"}));
}

TEST_F(RegistrationTest, CoredllExportsTheServiceProceduresUnlessConfiguredAway) {
  platform::Module* coredll = platform::GetModuleHandle(u"Coredll.dll");
  ASSERT_NE(coredll, nullptr);
  EXPECT_EQ(platform::GetModuleHandle(u"COREDLL.DLL"), coredll);
  for (const char16_t* name : {u"GetServiceHandle", u"ActivateService", u"DeregisterService"}) {
    EXPECT_NE(platform::GetProcAddress(coredll, name), nullptr);
  }
  SetDeviceSettings({{"coredll", {{"missing", {"ActivateService"}}}}});
  // The handle is fetched again after the settings change, so the lookups below do not depend on
  // one obtained under the old settings.
  coredll = platform::GetModuleHandle(u"Coredll.dll");
  EXPECT_EQ(platform::GetProcAddress(coredll, u"ActivateService"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);
  EXPECT_NE(platform::GetProcAddress(coredll, u"GetServiceHandle"), nullptr);

  // These settings hold no "missing" list, and the whole module is now absent, so the handle
  // lookup itself fails with the module error and not the procedure error.
  SetDeviceSettings({{"coredll", {{"loaded", false}}}});
  EXPECT_EQ(platform::GetModuleHandle(u"Coredll.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);
}

// ---- "[REGISTER]" and "[UNREGISTER]" ----

TEST_F(RegistrationTest, RegisterCallsDllRegisterServerInsideComAndFreesTheLibrary) {
  InstallLibrary(kLibrary);
  EXPECT_EQ(RegisterComponent(kLibrary), 1);
  // The nesting matters: the library is loaded before COM is initialised and freed only after COM
  // has been torn down, so its code stays in memory for the whole COM session.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"load_library", "co_initialize",
                                                    "call_procedure", "co_uninitialize",
                                                    "free_library"}));
  const json call = EventsNamed("call_procedure").at(0);
  EXPECT_EQ(call["library"], kLibrary);
  EXPECT_EQ(call["procedure"], "DllRegisterServer");
  EXPECT_EQ(call["result"], 0);
  EXPECT_EQ(EventsNamed("co_initialize").at(0)["flags"], 0);
}

TEST_F(RegistrationTest, CountsRiseWithRegistrationsAndFallWithUnregistrations) {
  InstallLibrary(kLibrary);
  EXPECT_EQ(RegisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 1u);
  EXPECT_EQ(RegisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 2u);
  // The count goes 1, 2, 1 and then disappears: the last unregistration deletes the value and does
  // not leave a zero behind.
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 1u);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
  const std::vector<json> calls = EventsNamed("call_procedure");
  // Two registrations and two unregistrations give four calls, so DllUnregisterServer runs even
  // while another reference remains. Index 2 is the first unregistration.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2]["procedure"], "DllUnregisterServer");
}

TEST_F(RegistrationTest, CountIsNamedByTheResolvedPath) {
  InstallLibrary("\\Pkg\\bin\\comp.dll");
  // ".\\" stands for the install directory, so the count is stored under the full path and not
  // under the text that was passed in.
  EXPECT_EQ(RegisterComponent(".\\bin\\comp.dll"), 1);
  EXPECT_EQ(SharedCount(u"\\Pkg\\bin\\comp.dll"), 1u);
  // The drive prefix and the doubled backslash are removed, which leads to the same value name and
  // raises its count to 2 instead of starting a second one.
  EXPECT_EQ(RegisterComponent("C:\\Pkg\\\\bin\\comp.dll"), 1);
  EXPECT_EQ(SharedCount(u"\\Pkg\\bin\\comp.dll"), 2u);
}

TEST_F(RegistrationTest, WithoutTheSharedDllsKeyNothingIsRecordedAndRegisteringSucceeds) {
  // Registration only adds to an existing key. Its absence must neither fail the call nor cause
  // the key to be created, which the open attempt below confirms.
  ASSERT_EQ(platform::RegDeleteKey(platform::kHkeyLocalMachine, kSharedDlls), 0);
  InstallLibrary(kLibrary);
  EXPECT_EQ(RegisterComponent(kLibrary), 1);
  platform::RegKey key = 0;
  EXPECT_NE(platform::RegOpenKeyEx(platform::kHkeyLocalMachine, kSharedDlls, 0, &key), 0);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
}

TEST_F(RegistrationTest, UnregisterTakesOneReferenceAway) {
  struct Case {
    std::optional<uint32_t> before;
    std::optional<uint32_t> after;
  };
  // A count of 1 loses its value, 5 becomes 4, and a missing one stays missing. A stored 0 is
  // deleted too and must not wrap round to 0xFFFFFFFF.
  const Case cases[] = {{1, std::nullopt}, {5, 4}, {std::nullopt, std::nullopt}, {0, std::nullopt}};
  InstallLibrary(kLibrary);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? std::to_string(*c.before) : "none");
    // The case before may have left a count, as 5 leaves 4, so each case starts from none.
    ClearSharedCount(kLibraryWide);
    if (c.before) SetSharedCount(kLibraryWide, *c.before);
    EXPECT_EQ(UnregisterComponent(kLibrary), 1);
    EXPECT_EQ(SharedCount(kLibraryWide), c.after);
  }
}

TEST_F(RegistrationTest, LibraryNotOnTheDevice) {
  // Registering a missing library fails, while unregistering it succeeds. Neither touches the
  // count, because the load fails before any counting is done.
  SetSharedCount(kLibraryWide, 3);
  EXPECT_EQ(RegisterComponent(kLibrary), 0);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 3u);
  // Nothing beyond the attempts to load it.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"load_library", "load_library"}));
}

TEST_F(RegistrationTest, PathLongerThanADevicePathIsNeverLoaded) {
  // 9 + 260 + 4 = 273 characters. The empty journal shows that the path is refused before the
  // loader is asked, with the same results as for a missing file.
  const std::string path = "\\Windows\\" + std::string(260, 'a') + ".dll";
  EXPECT_EQ(RegisterComponent(path), 0);
  EXPECT_EQ(UnregisterComponent(path), 1);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(RegistrationTest, FileThatIsNotALibrary) {
  // The file exists here, so the outcome depends on the failed load and not on whether the path is
  // present.
  WriteDeviceFile(kLibrary, "plain text");
  EXPECT_EQ(RegisterComponent(kLibrary), 0);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
}

TEST_F(RegistrationTest, LibraryWithoutSelfRegistration) {
  InstallLibrary(kLibrary, "plain.dll");
  // A count that exists beforehand shows that unregistering does not lower it when the library has
  // no procedure to call, although the call still reports success.
  SetSharedCount(kLibraryWide, 3);
  EXPECT_EQ(RegisterComponent(kLibrary), 0);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 3u);
  // COM is still set up and torn down and the library freed, every time.
  const std::vector<std::string> one = {"load_library", "co_initialize", "co_uninitialize",
                                        "free_library"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(EventNames(), both);
}

TEST_F(RegistrationTest, NegativeStatusOfDllRegisterServerFails) {
  // The same status in three notations: 0x80004005 is 2147500037 unsigned, and minus 4294967296
  // that is -2147467259. The settings must accept all of them and yield the signed value.
  for (const json& status : {json(-2147467259), json(2147500037u), json("0x80004005")}) {
    SCOPED_TRACE(status.dump());
    InstallLibrary(kLibrary);
    // The library is named in another case than kLibrary, so the settings have to match paths
    // without regard to case.
    SetDeviceSettings({{"libraries", {{"\\windows\\COMP.dll", {{"DllRegisterServer", status}}}}}});
    EXPECT_EQ(RegisterComponent(kLibrary), 0);
    EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
    // A failed registration must still release the library, and must do so as its last step.
    EXPECT_EQ(Journal().back()["event"], "free_library");
  }
  const std::vector<json> calls = EventsNamed("call_procedure");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["result"], -2147467259);
}

TEST_F(RegistrationTest, PositiveStatusRegistersAndUnregisterStatusIsIgnored) {
  InstallLibrary(kLibrary);
  // Only a negative status is a failure, so 1 from DllRegisterServer counts as success. The -1
  // from DllUnregisterServer changes neither the result nor the removal of the count.
  SetDeviceSettings({{"libraries",
                      {{kLibrary, {{"DllRegisterServer", 1}, {"DllUnregisterServer", -1}}}}}});
  EXPECT_EQ(RegisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), 1u);
  EXPECT_EQ(UnregisterComponent(kLibrary), 1);
  EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
}

TEST_F(RegistrationTest, ReleaseDropsTheCountOfAFileThatIsGone) {
  // No file is installed at this path. Release then deletes the whole count of 5 instead of
  // lowering it to 4, and adding a reference afterwards records nothing.
  SetSharedCount(kLibraryWide, 5);
  ReleaseSharedDllReference(kLibraryWide);
  EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
  AddSharedDllReference(kLibraryWide);
  EXPECT_EQ(SharedCount(kLibraryWide), std::nullopt);
}

TEST_F(RegistrationTest, ScriptKeyComIgnoresCaseAndOtherKeysCallNothing) {
  InstallLibrary(kLibrary);
  const std::string log = RunScript(
      "[REGISTER]\r\n"
      "com = \\Windows\\comp.dll\r\n"
      "COM32 = \\Windows\\comp.dll\r\n");
  // One load and a count of 1 show that only "com" was acted on. "COM32" is still logged as
  // complete, so an unknown key does not fail the script.
  EXPECT_EQ(SharedCount(kLibraryWide), 1u);
  EXPECT_EQ(EventsNamed("load_library").size(), 1u);
  EXPECT_EQ(log,
            "*** Processing: \\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n"
            "Processing Section: [REGISTER], Status: Complete\r\n"
            "   Item: com\r\n   Value: \\Windows\\comp.dll\r\n"
            "Processing Section: [REGISTER], Status: Complete\r\n"
            "   Item: COM32\r\n   Value: \\Windows\\comp.dll\r\n"
            "\r\n*** Processing complete ***\r\n");
}

// ---- "[SERVICE]" ----

TEST_F(RegistrationTest, InstanceNameFromPrefixAndIndex) {
  struct Case {
    std::u16string prefix;
    int32_t index;
    int result;
    std::u16string instance;
  };
  // The name is the prefix, the index and a colon. Either part may be missing, with the index then
  // taken as 0, but not both: "ABC" alone gives "ABC0:" and 7 alone gives "7:".
  const Case cases[] = {
      {u"ABC", 1, 1, u"ABC1:"},
      {u"ABC", -1, 1, u"ABC0:"},    // no "Index"
      {u"", 7, 1, u"7:"},           // no "Prefix"
      {u"", -1, 0, u""},            // neither
      {u"ABCDEFGHIJ", 2, 1, u"2:"}, // a prefix that does not fit counts as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::host::WideToUtf8(c.prefix) + std::to_string(c.index));
    // Removes the values of the previous case; MakeService only adds values, so an old prefix or
    // index would otherwise remain.
    platform::RegDeleteKey(platform::kHkeyLocalMachine, u"Services\\SVC");
    MakeService(u"SVC", c.prefix, c.index);
    std::u16string instance;
    EXPECT_EQ(ReadServiceInstanceName("SVC", &instance), c.result);
    // The name is compared only after success; a failed read promises nothing about its content
    // here.
    if (c.result) {
      EXPECT_EQ(instance, c.instance);
    }
  }
  std::u16string instance;
  EXPECT_EQ(ReadServiceInstanceName("NONE", &instance), 0);
}

TEST_F(RegistrationTest, StartWithoutSettingsLogsAndFails) {
  // "SVC" has a key without prefix and index, "NONE" has no key. Both must give the same message,
  // and neither may reach the service manager, as the empty journal shows.
  MakeService(u"SVC", u"", -1);
  // Starts at a value the operation is not expected to return, so a 0 afterwards was really set by
  // it.
  int result = -1;
  EXPECT_EQ(StartLogged("SVC", &result), "The settings for service SVC are not available.\r\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(StartLogged("NONE", &result), "The settings for service NONE are not available.\r\n");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(RegistrationTest, StartActivatesTheServiceAndStopUnloadsIt) {
  MakeService(u"SVC", u"ABC", 1);
  // Activation needs the service's library on the device; without the file it fails with a load
  // error.
  WriteDeviceFile("\\Windows\\svc.dll", Fixture("plain.dll"));
  int result = -1;
  EXPECT_EQ(StartLogged("SVC", &result), "The service SVC was started successfully.\r\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"get_service_handle", "activate_service"}));
  const json activate = EventsNamed("activate_service").at(0);
  EXPECT_EQ(activate["name"], "SVC");
  EXPECT_EQ(activate["context"], 0);
  EXPECT_EQ(activate["instance"], "ABC1:");
  EXPECT_NE(activate["handle"], 0);

  // A repeated start is a success. The running instance is found through its handle, so the number
  // of activations stays at 1.
  EXPECT_EQ(StartLogged("SVC", &result), "The service SVC is already running\r\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(EventsNamed("activate_service").size(), 1u);

  EXPECT_EQ(StopLogged("SVC", &result), "The service SVC was successfully unloaded.\r\n");
  EXPECT_EQ(result, 1);
  const json deregister = EventsNamed("deregister_service").at(0);
  // Stopping has to pass on the same handle that activation returned.
  EXPECT_EQ(deregister["handle"], activate["handle"]);
  EXPECT_EQ(deregister["stopped"], true);

  // Stopped: a second stop finds nothing running and says nothing.
  EXPECT_EQ(StopLogged("SVC", &result), "");
  EXPECT_EQ(result, 1);
}

TEST_F(RegistrationTest, ServiceRunningAtStartIsNotActivatedAgain) {
  // The device settings list running services by instance name. "ABC0:" matches because the
  // service below has no index, and no library file is needed since activation is not reached.
  SetDeviceSettings({{"services", {"ABC0:"}}});
  MakeService(u"SVC", u"ABC", -1);
  int result = -1;
  EXPECT_EQ(StartLogged("SVC", &result), "The service SVC is already running\r\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"get_service_handle"});
  EXPECT_EQ(EventsNamed("get_service_handle").at(0)["instance"], "ABC0:");
}

TEST_F(RegistrationTest, StopOfAServiceNotRunningSucceedsSilently) {
  MakeService(u"SVC", u"ABC", 1);
  int result = -1;
  // Settings are present but no instance is running, so the stop ends after the handle lookup and
  // treats this as success.
  EXPECT_EQ(StopLogged("SVC", &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"get_service_handle"});
}

TEST_F(RegistrationTest, StopWithoutSettingsLogsAndFails) {
  int result = -1;
  EXPECT_EQ(StopLogged("SVC", &result), "The settings for service SVC are not available.\r\n");
  EXPECT_EQ(result, 0);
}

TEST_F(RegistrationTest, ServiceThatRefusesToStop) {
  // The object form of a service entry marks it as running but not stoppable; a plain string, as
  // used elsewhere, only marks it as running.
  SetDeviceSettings({{"services", {{{"instance", "ABC1:"}, {"can_stop", false}}}}});
  MakeService(u"SVC", u"ABC", 1);
  int result = -1;
  EXPECT_EQ(StopLogged("SVC", &result), "The service SVC could not be unloaded.\r\n");
  EXPECT_EQ(result, 0);
}

TEST_F(RegistrationTest, KeysOtherThanStartAndStopFailWithoutALine) {
  MakeService(u"SVC", u"ABC", 1);
  // The keys are compared with case, unlike "COM" in the "[REGISTER]" section: "Start" is as
  // unknown as "restart". The service has valid settings, so only the key can cause the failure.
  for (const char* key : {"Start", "STOP", "restart"}) {
    SCOPED_TRACE(key);
    int result = -1;
    EXPECT_EQ(Logged([&] { return RunServiceEntry(key, "SVC"); }, &result), "");
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(Journal().empty());
}

TEST_F(RegistrationTest, StartFailuresLogTheErrorWithoutLineEnd) {
  struct Case {
    const char* what;
    json settings;
    bool dll_present;
    const char* log;
  };
  // The logged number is the Win32 error in hexadecimal: 0x7f is 127, a missing procedure; 0x7e is
  // 126, a missing module; 0x420 is 1056, a service that is already running.
  const Case cases[] = {
      {"no ActivateService", {{"coredll", {{"missing", {"ActivateService"}}}}}, true,
       "Error 0x0000007f: The service SVC, could not be loaded."},
      {"no Coredll.dll", {{"coredll", {{"loaded", false}}}}, true,
       "Error 0x0000007e: The service SVC, could not be loaded."},
      {"service library missing", json::object(), false,
       "Error 0x0000007e: The service SVC, could not be loaded."},
      // Without GetServiceHandle the running test is skipped and the
      // service manager refuses the second activation.
      {"no GetServiceHandle, running",
       {{"coredll", {{"missing", {"GetServiceHandle"}}}}, {"services", {"ABC1:"}}}, true,
       "Error 0x00000420: The service SVC, could not be loaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDeviceSettings(c.settings);
    MakeService(u"SVC", u"ABC", 1);
    // Any content will do, since the simulated activation here depends on the file being there and
    // not on it being a real library.
    if (c.dll_present) WriteDeviceFile("\\Windows\\svc.dll", "x");
    int result = -1;
    EXPECT_EQ(StartLogged("SVC", &result), c.log);
    EXPECT_EQ(result, 0);
    // Clears the file for the next case; otherwise the one that expects a missing library would
    // find the file of the case before.
    platform::DeleteFile(u"\\Windows\\svc.dll");
  }
}

TEST_F(RegistrationTest, StopSucceedsSilentlyWhenTheServiceManagerIsIncomplete) {
  struct Case {
    json coredll;
    bool settings;  // without them, a stop that never reads them still succeeds
  };
  // Without the module or GetServiceHandle, the stop succeeds before it needs the settings. With
  // only DeregisterService missing it does need them, so that case creates them.
  const Case cases[] = {
      {{{"loaded", false}}, false},
      {{{"missing", {"GetServiceHandle"}}}, false},
      {{{"missing", {"DeregisterService"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coredll.dump());
    // The instance is listed as running, so there is something to stop, and the absence of a
    // deregister event is due to the missing procedures.
    SetDeviceSettings({{"coredll", c.coredll}, {"services", {"ABC1:"}}});
    platform::RegDeleteKey(platform::kHkeyLocalMachine, u"Services\\SVC");
    if (c.settings) MakeService(u"SVC", u"ABC", 1);
    int result = -1;
    EXPECT_EQ(StopLogged("SVC", &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(EventsNamed("deregister_service").empty());
  }
}

TEST_F(RegistrationTest, LoadErrorIsFollowedByTheEntryRecordOnTheSameLine) {
  SetDeviceSettings({{"coredll", {{"missing", {"ActivateService"}}}}});
  MakeService(u"SVC", u"ABC", 1);
  // The failed entry sends RunScript to the log in the err folder. The error text has no line end,
  // so the entry's record continues on its line, and the closing "Processing complete" line does
  // not appear.
  const std::string log = RunScript("[SERVICE]\r\nstart = SVC\r\n");
  EXPECT_EQ(log,
            "*** Processing: \\Pkg\\Restore\\CvPrdRst.dat ***\r\n\r\n"
            "Error 0x0000007f: The service SVC, could not be loaded."
            " !!! Processing Section: [SERVICE], Status: Failed\r\n"
            "   Item: start\r\n   Value: SVC\r\n");
}

}  // namespace
}  // namespace tes
