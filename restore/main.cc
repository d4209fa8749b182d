// The device program: windowless, without arguments; runs the restore beside
// it and always ends with exit code 0.
#include "restore/restore.h"

int main() { return tes::RestoreMain(); }
