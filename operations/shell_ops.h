// "[SHORTCUT]", "[RUNFILE]", "[HHP_AUTORUN]" and "[MESSAGE]".
#ifndef TES_OPERATIONS_SHELL_OPS_H_
#define TES_OPERATIONS_SHELL_OPS_H_

#include <string>

#include "platform/platform.h"

namespace tes {

int MakeShortcut(const std::string& key, const std::string& value);
int WriteRunFile(const std::string& key, const std::string& value);
int RegisterAutoRun(const std::string& key, const std::string& value);
// Shows the value as a message with the key as caption; waits until closed.
int ShowMessage(const std::string& key, const std::string& value);

}  // namespace tes

#endif  // TES_OPERATIONS_SHELL_OPS_H_
