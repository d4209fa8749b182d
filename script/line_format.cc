#include "script/line_format.h"

namespace tes {

std::string_view SectionHeaderText(SectionKind) { return ""; }
bool ReadScriptLine(platform::Stream*, size_t, std::string*) { return false; }
std::optional<SectionKind> RecognizeHeader(std::string_view) { return std::nullopt; }
bool ParseEntry(std::string_view, std::string*, std::string*) { return false; }
bool StripContinuation(std::string*) { return false; }
bool AppendContinuation(std::string*, std::string_view) { return false; }

}  // namespace tes
