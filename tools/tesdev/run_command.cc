#include "tools/tesdev/run_command.h"

#include <cstdio>

int RunRestoreCommand(int, char**) {
  std::fprintf(stderr, "tesdev run: not built yet\n");
  return 2;
}
