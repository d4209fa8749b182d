#include "restore/restore.h"

#include "properties/property_store.h"
#include "script/interpreter.h"
#include "script/process_values.h"
#include "script/processing_log.h"
#include "script/substitution.h"

namespace tes {
namespace {
RestoreOutcome outcome;
}

int RestoreMain() { return 0; }
void RunRestore(const std::u16string&, const std::u16string&) {}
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
