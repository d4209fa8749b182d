#include "script/interpreter.h"

#include <string>

#include "operations/copy_backup.h"
#include "operations/file_ops.h"
#include "operations/ini_file.h"
#include "operations/registration.h"
#include "operations/registry_section.h"
#include "operations/shell_ops.h"
#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/path_helpers.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "script/substitution.h"

namespace tes {
namespace {

RunTotals totals;
RunObserver observer;

// What one run over a script holds while it lasts.
struct Run {
  platform::Stream* script = nullptr;
  SectionKind kind = kUnrecognisedSection;
  bool active = false;
  bool package_seen = false;
  bool continuation_pending = false;
  std::string key;
  std::string value;
  bool run_failed = false;
  std::string key_header;
  platform::Stream* registry_export = nullptr;
  platform::Stream* copy_list = nullptr;
  std::string log_path;
  std::string_view script_path;
};

void CloseSlot(platform::Stream** slot) {
  platform::CloseStream(*slot);
  *slot = nullptr;
}

int HandleRegistryEntry(Run& run) {
  std::string resolved;
  ResolvePath(&resolved, run.value, true);
  return WriteRegistryEntry(run.key_header, run.key, resolved, run.registry_export);
}

int HandleRegisterEntry(const Run& run, int (*operation)(const std::string&)) {
  if (!RegisterKeyIsKnown(run.key)) {
    NoteEntry(EntryNote::kKeyIgnored);
    return 1;
  }
  return operation(run.value);
}

// Hands the entry to the operation of its section; nonzero is success.
int DispatchEntry(Run& run) {
  switch (run.kind) {
    case kStringsSection:
      AddEntry(StringTable(), run.key, run.value);
      NoteEntry(EntryNote::kStringDefined);
      return 1;
    case kRegFileSection:
      CloseSlot(&run.registry_export);
      return OpenRegistryExport(run.key, run.value, &run.registry_export);
    case kCpyFileSection: return OpenCopyList(run.key, run.value, &run.copy_list);
    case kRunFileSection: return WriteRunFile(run.key, run.value);
    case kAutoRunSection: return RegisterAutoRun(run.key, run.value);
    case kIniFileSection: return EditIniFile(run.key, run.value);
    case kShortcutSection: return MakeShortcut(run.key, run.value);
    case kRenameSection: return RenameFile(run.key, run.value);
    case kCopySection: return CopyFiles(run.key, run.value, run.copy_list);
    case kBackupSection: return BackupFiles(run.key, run.value, run.copy_list);
    case kDeleteSection: return DeleteItems(run.key, run.value);
    case kAttribSection:
      ChangeAttributes(run.key, run.value);
      return 1;
    case kMessageSection:
      ShowMessage(run.key, run.value);
      return 1;
    case kRegistrySection: return HandleRegistryEntry(run);
    case kCreateDirSection: return MakeDirectory(run.key, run.value);
    case kRegisterSection: return HandleRegisterEntry(run, RegisterComponent);
    case kServiceSection: return RunServiceEntry(run.key, run.value);
    case kUnregisterSection: return HandleRegisterEntry(run, UnregisterComponent);
    default:
      // The package section, "[SYSTEM_STRINGS]" and the sections read by
      // other tools: nothing to do.
      NoteEntry(EntryNote::kSectionDoesNothing);
      return 1;
  }
}

// Tells the observer what became of the entry just recorded.
void ReportEntry(const Run& run, std::string_view section, bool failed, uint32_t error) {
  EntryOutcome outcome;
  outcome.script_path = run.script_path;
  outcome.kind = run.kind;
  outcome.section = section;
  outcome.key = run.key;
  outcome.value = run.value;
  outcome.failed = failed;
  outcome.device_error = failed ? error : 0;
  outcome.note = Process().entry_note;
  observer.entry_handled(outcome);
}

void HandleEntry(Run& run) {
  NoteEntry(EntryNote::kNone);
  // Under observation a failure's device error must be this entry's own.
  if (observer.entry_handled) platform::SetLastError(platform::kErrorSuccess);
  const bool failed = DispatchEntry(run) == 0;
  const uint32_t error = platform::GetLastError();
  const std::string_view section =
      run.kind == kRegistrySection ? std::string_view(run.key_header) : SectionHeaderText(run.kind);
  LogEntryRecord(failed, section, run.key, run.value);
  if (observer.entry_handled) ReportEntry(run, section, failed, error);
  ++totals.entries;
  if (failed) {
    ++totals.failed;
    run.run_failed = true;
  }
}

// An entry line of an active section; continuation lines join the pending value.
void ReadEntryLine(Run& run, const std::string& line) {
  if (run.continuation_pending) {
    run.continuation_pending = false;
    if (!AppendContinuation(&run.value, line)) return;
  } else if (!ParseEntry(line, &run.key, &run.value)) {
    return;
  }
  if (StripContinuation(&run.value)) {
    run.continuation_pending = true;
    return;
  }
  if (run.kind != kExecuteSection) HandleEntry(run);
  run.key.clear();
  run.value.clear();
}

// A registry-key header sets the property store's root key to the key path
// between its first '\' and its last ']'.
void MoveRootKeyTo(std::string_view header) {
  const size_t bracket = header.rfind(']');
  if (bracket == std::string_view::npos) return;
  header = header.substr(0, bracket);
  const size_t backslash = header.find('\\');
  if (backslash == std::string_view::npos) return;
  SetRootKey(header.substr(backslash + 1));
}

// A header line met while no section is active; false ends a filtered run.
bool ReadHeaderLine(Run& run, const std::string& line) {
  const int filter = Process().section_filter;
  if (filter != kNoSectionFilter && run.kind == filter) return false;
  const std::optional<SectionKind> kind = RecognizeHeader(line);
  if (!kind) return true;
  run.kind = *kind;
  if (run.kind == kPackageSection) run.package_seen = true;
  if (run.kind == kRegistrySection) {
    run.key_header = line;
    MoveRootKeyTo(line);
  }
  run.active = filter == kNoSectionFilter || filter == run.kind;
  return true;
}

void ReadLines(Run& run) {
  std::string line;
  while (ReadScriptLine(run.script, kScriptLineBuffer, &line)) {
    if (line.empty()) continue;
    const bool is_header = line[0] == '[';
    if (run.active) {
      // A full run handles nothing unless its first section is the package's.
      if (Process().section_filter == kNoSectionFilter && !run.package_seen) return;
      if (!is_header) {
        ReadEntryLine(run, line);
        continue;
      }
      run.active = false;
    }
    if (is_header && !ReadHeaderLine(run, line)) return;
  }
}

void EndRun(Run& run, std::string_view script_path) {
  CloseSlot(&run.registry_export);
  CloseSlot(&run.copy_list);
  platform::CloseStream(run.script);
  if (LogIsOpen()) {
    if (!run.run_failed) LogCompletion();
    CloseLog();
    if (run.run_failed) ArchiveFailedLog(run.log_path, script_path);
  }
  ClearList(StringTable());
}

}  // namespace

void ProcessScript(std::string_view script_path) {
  Process().overwrite = true;
  Process().versioned = false;
  Run run;
  run.script_path = script_path;
  run.script = platform::OpenStream(script_path, "r");
  OpenLog(&run.log_path);
  if (run.script == nullptr) {
    LogOpenFailure(script_path);
    CloseLog();
    return;
  }
  LogRunHeader(script_path);
  if (observer.run_started) observer.run_started(script_path);
  ReadLines(run);
  EndRun(run, script_path);
}

void ProcessScriptKind(std::string_view script_path, SectionKind kind) {
  Process().section_filter = kind;
  ProcessScript(script_path);
  Process().section_filter = kNoSectionFilter;
}

void SetRunObserver(RunObserver new_observer) { observer = std::move(new_observer); }

bool RegisterKeyIsKnown(std::string_view key) { return CompareNoCase(key, "COM") == 0; }

const RunTotals& Totals() { return totals; }
void ResetTotals() { totals = RunTotals(); }

}  // namespace tes
