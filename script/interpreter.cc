#include "script/interpreter.h"

namespace tes {
namespace {
RunTotals totals;
}

void ProcessScript(std::string_view) {}
void ProcessScriptKind(std::string_view, SectionKind) {}
const RunTotals& Totals() { return totals; }
void ResetTotals() { totals = RunTotals(); }

}  // namespace tes
