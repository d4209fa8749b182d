// The script interpreter: runs a package script top to bottom, hands each
// entry to the handler of its section and records it in the processing log.
#ifndef TES_SCRIPT_INTERPRETER_H_
#define TES_SCRIPT_INTERPRETER_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "script/line_format.h"
#include "script/process_values.h"

namespace tes {

// Counts over every run since the last reset, for the simulator's summary.
struct RunTotals {
  int entries = 0;  // entries handed to a handler (and recorded)
  int failed = 0;   // of those, the ones whose handler failed
};

// What became of one handled entry, as its record in the processing log
// shows it plus what only the simulator can tell.
struct EntryOutcome {
  std::string_view script_path;
  SectionKind kind = kUnrecognisedSection;
  std::string_view section;  // as the entry record names it
  std::string_view key;      // key and value as the handler left them
  std::string_view value;
  bool failed = false;
  uint32_t device_error = 0;          // last error after a failed handler (0: none)
  EntryNote note = EntryNote::kNone;  // the handler's note on an entry that changed nothing
};
// Told when a run has opened its script and written its run header, and
// after every handled entry, once its record is written. Observing changes
// nothing in the run: the processing log stays as it is.
struct RunObserver {
  std::function<void(std::string_view script_path)> run_started;
  std::function<void(const EntryOutcome&)> entry_handled;
};
// Installs the observer; an empty one (the default) removes it.
void SetRunObserver(RunObserver observer);

// Whether "[REGISTER]" and "[UNREGISTER]" act on an entry with this key
// ("COM", compared with CompareNoCase); any other key does nothing.
bool RegisterKeyIsKnown(std::string_view key);

// Runs the script under the current section filter.
void ProcessScript(std::string_view script_path);
// Runs the script filtered to the first section of one kind.
void ProcessScriptKind(std::string_view script_path, SectionKind kind);

const RunTotals& Totals();
void ResetTotals();

}  // namespace tes

#endif  // TES_SCRIPT_INTERPRETER_H_
