// tesdev run --on wine: the restore of a device image run by the device
// program itself (dist/x86_64/CvPrdRst.exe) under Wine.
//
// The image's fs/ becomes drive D: of a Wine prefix that is kept and reused
// (TESDEV_WINEPREFIX, else ~/.cache/tesdev/wine-prefix, made on first use),
// and the program is placed at its device path for the run (a file that was
// there is put back afterwards) and started from its folder, so that paths
// without a drive land in the image. The image's registry is loaded into the
// prefix before the run; what the run changed is written back to registry.db
// afterwards, and the prefix is brought back to its own registry. One run
// holds the prefix at a time (a lock beside it). The summary and exit code
// are those of a simulated run, read from what the program left: the
// processing log and the err archive.
#ifndef TES_TOOLS_TESDEV_WINE_RUN_H_
#define TES_TOOLS_TESDEV_WINE_RUN_H_

#include <string>

namespace tesdev {

// Runs the restore of the attached image, as the program at device path
// `program`, under Wine. The image is detached on return. Exit code 0, 1 (an
// entry failed) or 2 (Wine or the Win32 build missing, or the run could not
// be set up; one line on standard error names what).
int RunOnWine(const std::string& image, const std::string& program);

}  // namespace tesdev

#endif  // TES_TOOLS_TESDEV_WINE_RUN_H_
