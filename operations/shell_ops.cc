#include "operations/shell_ops.h"

#include "script/path_helpers.h"
#include "script/processing_log.h"

namespace tes {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// The terminal-emulation product's setup tool, in the order it is tried.
constexpr std::string_view kSetupToolPaths[] = {
    "\\IPSM\\Corvanta\\Hostterm\\CVSetup.exe",
    "\\Program Files\\Corvanta\\Hostterm\\CVSetup.exe",
};

// Longest caption and text of a message, in wide characters without the
// terminator.
constexpr size_t kMaxCaptionChars = 999;
constexpr size_t kMaxMessageChars = 9999;

// Resolves an entry's path text, keeping unrecognised forms as written.
// False when the result is longer than a device path may be.
bool ResolveEntryPath(std::string_view text, std::string* path) {
  ResolvePath(path, text, true);
  return path->size() <= kMaxPath;
}

// The run file's bytes: the first '|'-separated piece (leading '|' skipped)
// and CR LF when it is not empty, then everything after the '|' that ended
// it, then CR LF.
std::string RunFileText(std::string_view value) {
  std::string text;
  const size_t begin = value.find_first_not_of('|');
  if (begin != std::string_view::npos) {
    const std::string_view rest = value.substr(begin);
    const size_t bar = rest.find('|');
    text.append(rest.substr(0, bar));
    text.append(kCrLf);
    if (bar != std::string_view::npos) text.append(rest.substr(bar + 1));
  }
  text.append(kCrLf);
  return text;
}

std::string AutoRunCommandLine(std::string_view path, std::string_view switches) {
  std::string command_line = "/AddAutoRunEntry path=\"";
  command_line.append(path);
  command_line.append("\" /name=Hostterm");
  size_t begin = 0;
  while (begin <= switches.size()) {
    size_t end = switches.find('|', begin);
    if (end == std::string_view::npos) end = switches.size();
    if (end > begin) {
      command_line.append(" /");
      command_line.append(switches.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return command_line;
}

// The first `limit` wide characters of the text, without splitting a
// surrogate pair.
std::u16string WideUpTo(std::string_view narrow, size_t limit) {
  std::u16string wide = ToWide(narrow);
  if (wide.size() <= limit) return wide;
  size_t keep = limit;
  if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
  wide.resize(keep);
  return wide;
}

}  // namespace

int MakeShortcut(const std::string& key, const std::string& value) {
  std::string target;
  std::string shortcut;
  if (!ResolveEntryPath(value, &target) || !ResolveEntryPath(key, &shortcut)) return 0;
  if (CreateMissingDirs(shortcut) == 0) return 0;
  const std::u16string wide_shortcut = ToWide(shortcut);
  platform::DeleteFile(wide_shortcut);
  const std::u16string quoted_target = u"\"" + ToWide(target) + u"\"";
  return platform::CreateShortcut(wide_shortcut, quoted_target) >= 0 ? 1 : 0;
}

int WriteRunFile(const std::string& key, const std::string& value) {
  std::string resolved_value;
  std::string path;
  if (!ResolveEntryPath(value, &resolved_value) || !ResolveEntryPath(key, &path)) return 0;
  if (CreateMissingDirs(path) == 0) return 0;
  platform::Stream* stream = platform::OpenStream(path, "w+");
  if (stream == nullptr) return 0;
  const bool written = platform::WriteStream(stream, RunFileText(resolved_value));
  platform::CloseStream(stream);
  if (!written) {
    // A run file holding part of its text would be read as a different one.
    platform::DeleteFile(ToWide(path));
    return 0;
  }
  return 1;
}

int RegisterAutoRun(const std::string& key, const std::string& value) {
  std::string path;
  if (!ResolveEntryPath(key, &path)) return 0;
  // A quote in the path would end its quoted text and let the rest of the
  // path pass to the setup tool as switches; no device file name holds one.
  if (path.find('"') != std::string::npos) return 0;
  const std::string command_line = AutoRunCommandLine(path, value);
  const std::u16string wide_command_line = ToWide(command_line);
  std::string_view tried;
  bool started = false;
  for (std::string_view tool : kSetupToolPaths) {
    tried = tool;
    started = platform::CreateProcess(ToWide(tool), wide_command_line);
    if (started) break;
  }
  LogAutoRun(tried, command_line, started);
  return started ? 1 : 0;
}

int ShowMessage(const std::string& key, const std::string& value) {
  platform::MessageBox(WideUpTo(value, kMaxMessageChars), WideUpTo(key, kMaxCaptionChars), 0);
  return 1;
}

}  // namespace tes
