// The script interpreter: runs a package script top to bottom, hands each
// entry to the handler of its section and records it in the processing log.
#ifndef TES_SCRIPT_INTERPRETER_H_
#define TES_SCRIPT_INTERPRETER_H_

#include <string_view>

#include "script/line_format.h"

namespace tes {

// Counts over every run since the last reset, for the simulator's summary.
struct RunTotals {
  int entries = 0;  // entries handed to a handler (and recorded)
  int failed = 0;   // of those, the ones whose handler failed
};

// Runs the script under the current section filter.
void ProcessScript(std::string_view script_path);
// Runs the script filtered to the first section of one kind.
void ProcessScriptKind(std::string_view script_path, SectionKind kind);

const RunTotals& Totals();
void ResetTotals();

}  // namespace tes

#endif  // TES_SCRIPT_INTERPRETER_H_
