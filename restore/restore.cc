#include "restore/restore.h"

#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/interpreter.h"
#include "script/line_format.h"
#include "script/path_helpers.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "script/substitution.h"

namespace tes {
namespace {

constexpr std::u16string_view kScriptName = u"CvPrdRst.dat";
constexpr std::u16string_view kWelcomeShortcut = u"\\Windows\\Startup\\Welcome.lnk";
constexpr uint32_t kWelcomePollMs = 200;

RestoreOutcome outcome;

// The text up to and including its last '\', or "\" when it holds none.
std::u16string FolderOf(std::u16string_view path) {
  const size_t backslash = path.rfind(u'\\');
  if (backslash == std::u16string_view::npos) return u"\\";
  return std::u16string(path.substr(0, backslash + 1));
}

bool FileExists(std::string_view path) {
  return platform::GetFileAttributes(ToWide(path)) != platform::kInvalidAttributes;
}

// Applies the first registry section of the registry file, then checks that
// the property store's key now exists. False ends the restore.
bool MergeRegistryFile() {
  const std::string registry_file = Process().registry_file_path;
  if (registry_file.empty() || !FileExists(registry_file)) return true;
  ProcessScriptKind(registry_file, kRegistrySection);
  platform::RegKey key = 0;
  if (platform::RegOpenKeyEx(platform::kHkeyLocalMachine, ToWide(GetRootKey()),
                             platform::kKeyAllAccess, &key) != 0) {
    return false;
  }
  platform::RegCloseKey(key);
  return true;
}

// Waits, without a time limit, until the first-boot welcome shortcut is gone.
void WaitForWelcome() {
  const std::u16string welcome(kWelcomeShortcut);
  for (;;) {
    if (platform::GetFileAttributes(welcome) != platform::kInvalidAttributes) {
      platform::Sleep(kWelcomePollMs);
      continue;
    }
    const uint32_t error = platform::GetLastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return;
  }
}

// The folder without its trailing backslash; the root becomes empty.
std::string InstallDirectoryFrom(const std::string& folder) {
  if (!folder.empty() && folder.back() == '\\') return folder.substr(0, folder.size() - 1);
  return folder;
}

void LaunchNamedProgram(const std::string& script) {
  std::string executable;
  std::string command_line;
  if (ScanExecuteSection(script, &executable, &command_line) != 2 || executable.empty()) return;
  outcome.launched_program = executable;
  outcome.launch_accepted = LaunchProgram(ToWide(executable), ToWide(command_line));
}

// The entry of an "[EXECUTE]" section, as the launch scan stores it.
void TakeLaunchSetting(const std::string& key, const std::string& value, std::string* executable,
                       std::string* command_line) {
  if (CompareNoCase(key, "Executable") == 0) {
    ResolvePath(executable, value, true);
  } else if (CompareNoCase(key, "CommandLine") == 0) {
    *command_line = value;
  }
}

}  // namespace

int RestoreMain() {
  const std::u16string module = platform::GetModuleFileName();
  const std::u16string folder = FolderOf(module);
  const std::u16string script = folder + std::u16string(kScriptName);
  const std::u16string parent = FolderOf(std::u16string_view(folder).substr(0, folder.size() - 1));
  RunRestore(parent, script);
  return 0;
}

void RunRestore(const std::u16string& folder, const std::u16string& script) {
  const std::string narrow_folder = ToNarrow(folder);
  const std::string narrow_script = ToNarrow(script);
  outcome = RestoreOutcome();
  outcome.script_path = narrow_script;
  PreScan(narrow_script);
  if (!MergeRegistryFile()) return;
  WaitForWelcome();
  Process().install_directory = InstallDirectoryFrom(narrow_folder);
  if (!FileExists(narrow_script)) return;
  ProcessScript(narrow_script);
  outcome.full_run = true;
  LaunchNamedProgram(narrow_script);
}

void PreScan(std::string_view script_path) {
  bool first_header = true;
  WalkSections(script_path, PreScanVisitor, &first_header);
}

void WalkSections(std::string_view path, SectionVisitor visitor, void* context) {
  platform::Stream* stream = platform::OpenStream(path, "r");
  if (stream == nullptr) return;
  int kind = kUnrecognisedSection;
  bool in_section = false;
  std::string line;
  std::string key;
  std::string value;
  while (ReadScriptLine(stream, kScriptLineBuffer, &line)) {
    if (line.empty()) continue;
    const bool is_header = line[0] == '[';
    if (in_section && !is_header) {
      if (!ParseEntry(line, &key, &value)) continue;
      if (kind == kStringsSection) AddEntry(StringTable(), key, value);
      if (visitor(false, kind, key, value, context) == 0) break;
      continue;
    }
    if (!is_header) continue;
    kind = RecognizeHeader(line).value_or(kUnrecognisedSection);
    if (visitor(true, kind, line, std::string(), context) == 0) break;
    in_section = true;
  }
  platform::CloseStream(stream);
  ClearList(StringTable());
}

int PreScanVisitor(bool is_header, int kind, const std::string& text, const std::string& value,
                   void* context) {
  bool* first_header = static_cast<bool*>(context);
  if (*first_header && is_header) {
    *first_header = false;
    // The alias is the whole header, however long: cut short, it would make
    // every later header that merely begins the same way a package header.
    const size_t bracket = text.rfind(']');
    if (bracket == std::string::npos) return 0;
    Process().first_header_alias = text.substr(0, bracket + 1);
    return 1;
  }
  if (kind == kSystemStringsSection && !is_header) {
    if (CompareNoCase(text, "SYSTEM_RegistryFile") == 0) Process().registry_file_path = value;
    if (CompareNoCase(text, "SYSTEM_RegistryPath") == 0) SetRootKey(value);
    return 1;
  }
  if (kind == kRegFileSection && !is_header) {
    Process().registry_file_path = value;
    return 1;
  }
  if (kind == kRegistrySection && is_header) {
    const size_t bracket = text.rfind(']');
    if (bracket == std::string::npos) return 0;
    const size_t backslash = text.substr(0, bracket).find('\\');
    if (backslash == std::string::npos) return 0;
    SetRootKey(text.substr(backslash + 1, bracket - backslash - 1));
  }
  return 1;
}

int ScanExecuteSection(std::string_view script_path, std::string* executable,
                       std::string* command_line) {
  platform::Stream* stream = platform::OpenStream(script_path, "r");
  if (stream == nullptr) return 0;
  int result = 1;
  int kind = kUnrecognisedSection;
  bool in_section = false;
  std::string line;
  std::string key;
  std::string value;
  while (ReadScriptLine(stream, kLaunchLineBuffer, &line)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      const std::optional<SectionKind> recognised = RecognizeHeader(line);
      in_section = recognised.has_value();
      if (!recognised) continue;
      kind = *recognised;
      if (kind == kPackageSection) result = 2;
      continue;
    }
    if (!in_section || (kind != kStringsSection && kind != kExecuteSection)) continue;
    if (!ParseEntry(line, &key, &value)) continue;
    if (kind == kStringsSection) AddEntry(StringTable(), key, value);
    else TakeLaunchSetting(key, value, executable, command_line);
  }
  platform::CloseStream(stream);
  ClearList(StringTable());
  return result;
}

bool LaunchProgram(const std::u16string& executable, const std::u16string& command_line) {
  if (platform::GetFileAttributes(executable) == platform::kInvalidAttributes) return false;
  const size_t separator = FindLastSeparatorW(executable);
  platform::ShellExecuteInfo info;
  info.size = 60;
  info.mask = 0x40;
  info.verb = u"Open";
  info.file = executable;
  info.parameters = command_line;
  if (separator != kNoPosition && separator != 0) info.directory = executable.substr(0, separator);
  info.show = 1;
  return platform::ShellExecuteEx(&info);
}

bool LaunchKeyIsKnown(std::string_view key) {
  return CompareNoCase(key, "Executable") == 0 || CompareNoCase(key, "CommandLine") == 0;
}

const RestoreOutcome& LastRestore() { return outcome; }

void ResetProcessState() {
  CloseLog();
  ResetProcessValues();
  ResetSubstitutionLists();
  ResetPropertyStore();
  ResetTotals();
  outcome = RestoreOutcome();
}

}  // namespace tes
