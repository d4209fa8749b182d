// The package-script line format: reading a line, recognising a section
// header, splitting an entry into key and value, continuation lines.
#ifndef TES_SCRIPT_LINE_FORMAT_H_
#define TES_SCRIPT_LINE_FORMAT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tes {

// Section kinds, numbered as the section table orders them.
using SectionKind = int;
constexpr SectionKind kPackageSection = 0;
constexpr SectionKind kStringsSection = 1;
constexpr SectionKind kSystemStringsSection = 2;
constexpr SectionKind kRegFileSection = 3;
constexpr SectionKind kCpyFileSection = 4;
constexpr SectionKind kRunFileSection = 5;
constexpr SectionKind kAutoRunSection = 6;
constexpr SectionKind kIniFileSection = 7;
constexpr SectionKind kShortcutSection = 8;
constexpr SectionKind kRenameSection = 11;
constexpr SectionKind kCopySection = 12;
constexpr SectionKind kBackupSection = 13;
constexpr SectionKind kDeleteSection = 14;
constexpr SectionKind kAttribSection = 15;
constexpr SectionKind kExecuteSection = 17;
constexpr SectionKind kMessageSection = 19;
constexpr SectionKind kRegistrySection = 20;
constexpr SectionKind kCreateDirSection = 21;
constexpr SectionKind kRegisterSection = 22;
constexpr SectionKind kServiceSection = 23;
constexpr SectionKind kUnregisterSection = 24;
constexpr SectionKind kUnrecognisedSection = 27;

// Line buffers of the readers: the interpreter and pre-scan, the launch scan.
constexpr size_t kScriptLineBuffer = 260;
constexpr size_t kLaunchLineBuffer = 200;

// Header text of a kind as the section table spells it ("[COPY]", "[HKEY").
std::string_view SectionHeaderText(SectionKind kind);

// Reads the next line (at most buffer_size - 1 bytes, as a fixed buffer would
// deliver it), cut at a NUL byte, with white space removed at both ends.
// False at end of file.
bool ReadScriptLine(platform::Stream* stream, size_t buffer_size, std::string* text);
// A line as read, normalised: cut at a NUL byte, white space removed at both ends.
std::string NormalizeScriptLine(std::string_view raw);
// The kind of a header line (the first-header alias first), or none.
std::optional<SectionKind> RecognizeHeader(std::string_view text);
// Splits an entry line into key and value as written (comment cut, quotes,
// drive letter of the value), without expanding them. False when the line
// is no entry.
bool SplitEntry(std::string_view text, std::string* key, std::string* value);
// SplitEntry, then expands key and value with the string table. False when
// the line is no entry or an expansion rejects it.
bool ParseEntry(std::string_view text, std::string* key, std::string* value);
// Removes a continuation backslash ending the value (before trailing white
// space); true when there was one.
bool StripContinuation(std::string* value);
// Appends the text, its leading white space skipped; false when nothing is left.
bool AppendContinuation(std::string* value, std::string_view text);

}  // namespace tes

#endif  // TES_SCRIPT_LINE_FORMAT_H_
