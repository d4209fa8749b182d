#include "script/process_values.h"

namespace tes {

ProcessValues& Process() {
  static ProcessValues values;
  return values;
}

void ResetProcessValues() { Process() = ProcessValues(); }

}  // namespace tes
