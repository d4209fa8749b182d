// The restore's process-wide values, gathered in one place so that they can
// be seen together and reset between tests.
#ifndef TES_SCRIPT_PROCESS_VALUES_H_
#define TES_SCRIPT_PROCESS_VALUES_H_

#include <string>

namespace tes {

constexpr int kNoSectionFilter = 255;

struct ProcessValues {
  // Base of relative paths and home of the processing log; no trailing
  // backslash, empty for the root. Set by the restore driver after the
  // welcome wait.
  std::string install_directory = "\\Tessarine";
  // Registry file named by the restore script, merged before the full run.
  std::string registry_file_path;
  // Text of the restore script's first header; headers that begin with it
  // are the package section.
  std::string first_header_alias;
  // Section kind a filtered run handles, or kNoSectionFilter.
  int section_filter = kNoSectionFilter;
  // "[COPY]" options: replace existing targets; copy only newer versions.
  bool overwrite = true;
  bool versioned = false;
  // Header line last written to a registry export.
  std::string last_exported_header;
};

// The one instance of the process.
ProcessValues& Process();
// Back to the start values.
void ResetProcessValues();

}  // namespace tes

#endif  // TES_SCRIPT_PROCESS_VALUES_H_
