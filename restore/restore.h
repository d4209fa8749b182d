// The restore driver: the fixed sequence of one restore, from the pre-scan to
// the launch of the program that the script names.
#ifndef TES_RESTORE_RESTORE_H_
#define TES_RESTORE_RESTORE_H_

#include <string>
#include <string_view>

namespace tes {

// Visitor of WalkSections: (is header, kind, key or header text, value) -> 0 stops.
using SectionVisitor = int (*)(bool is_header, int kind, const std::string& text,
                               const std::string& value, void* context);

// What the last RunRestore did, for the simulator's summary.
struct RestoreOutcome {
  std::string script_path;
  bool full_run = false;           // the restore script was run
  std::string launched_program;    // empty when nothing was launched
  bool launch_accepted = false;
};

// The entry point: finds the program's folder and the script beside it and
// runs the whole sequence. The process exit code is always 0.
int RestoreMain();
// The whole sequence for a program folder (with trailing '\') and script path.
void RunRestore(const std::u16string& folder, const std::u16string& script);
void PreScan(std::string_view script_path);
void WalkSections(std::string_view path, SectionVisitor visitor, void* context);
int PreScanVisitor(bool is_header, int kind, const std::string& text, const std::string& value,
                   void* context);
// 0 when the script cannot be opened; 2 when it holds a package header; else 1.
int ScanExecuteSection(std::string_view script_path, std::string* executable,
                       std::string* command_line);
bool LaunchProgram(const std::u16string& executable, const std::u16string& command_line);
// Whether the launch scan reads an "[EXECUTE]" entry with this key
// ("Executable" or "CommandLine", compared with CompareNoCase).
bool LaunchKeyIsKnown(std::string_view key);

const RestoreOutcome& LastRestore();

// Resets every process-wide value, list, cache and counter (for tests).
void ResetProcessState();

}  // namespace tes

#endif  // TES_RESTORE_RESTORE_H_
