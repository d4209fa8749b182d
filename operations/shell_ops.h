// "[SHORTCUT]", "[RUNFILE]", "[HHP_AUTORUN]" and "[MESSAGE]": the entries
// that deal with the device's shell and its user. Keys and values arrive
// expanded; paths are resolved with unrecognised forms kept as written.
#ifndef TES_OPERATIONS_SHELL_OPS_H_
#define TES_OPERATIONS_SHELL_OPS_H_

#include <string>

#include "platform/platform.h"

namespace tes {

// Creates the shortcut file `key` pointing at the quoted target `value`,
// making its missing folders and replacing an existing file. 1 / 0.
int MakeShortcut(const std::string& key, const std::string& value);
// Writes the run file `key`: the value's text before its first '|' (leading
// '|' skipped) and CR LF when there is such text, then the rest after that
// '|' and CR LF. 1, or 0 when the file cannot be made or fully written.
int WriteRunFile(const std::string& key, const std::string& value);
// Starts the terminal-emulation setup tool to add `key` as an autorun entry,
// with the value's '|'-separated pieces as extra switches; logs the start.
// 1 when one of the two setup tool paths started, 0 otherwise. A path that
// holds a double quote (or is longer than a device path) is refused with 0:
// nothing is started and nothing logged.
int RegisterAutoRun(const std::string& key, const std::string& value);
// Shows the value as a message with the key as caption; waits until closed.
// Always 1.
int ShowMessage(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_SHELL_OPS_H_
