// Simulated device shell (to be built): every call fails for now.
#include "platform/platform.h"

namespace platform {

bool GetSpecialFolderPath(int, std::u16string*) { return false; }
std::u16string GetModuleFileName() { return u""; }
void Sleep(uint32_t) {}
bool CreateProcess(const std::u16string&, const std::u16string&) { return false; }
bool ShellExecuteEx(ShellExecuteInfo*) { return false; }
int32_t CreateShortcut(const std::u16string&, const std::u16string&) { return -1; }
int32_t MessageBox(const std::u16string&, const std::u16string&, uint32_t) { return 0; }

}  // namespace platform
