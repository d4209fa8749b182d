#include "script/line_format.h"

#include <algorithm>
#include <array>

#include "script/path_helpers.h"
#include "script/process_values.h"
#include "script/substitution.h"

namespace tes {
namespace {

// The section table in search order; the index is the kind.
constexpr std::array<std::string_view, 27> kSectionHeaders = {
    "[TESSARINE]",     "[STRINGS]",     "[SYSTEM_STRINGS]", "[REGFILE]",   "[CPYFILE]",
    "[RUNFILE]",       "[HHP_AUTORUN]", "[INIFILE]",        "[SHORTCUT]",  "[INI_SHORTCUT]",
    "[CONFIGURATION]", "[RENAME]",      "[COPY]",           "[BACKUP]",    "[DELETE]",
    "[ATTRIB]",        "[BACKUP_PKG]",  "[EXECUTE]",        "[CONDITIONAL]", "[MESSAGE]",
    "[HKEY",           "[CREATEDIR]",   "[REGISTER]",       "[SERVICE]",   "[UNREGISTER]",
    "[PROPERTIES]",    "[PERM_PROPERTIES]"};

// White space as the C library's isspace sees it in the "C" locale.
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimTrailing(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimLeading(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  return text;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A value 'X:\rest' begins at its backslash.
std::string_view DropDriveLetter(std::string_view value) {
  if (value.size() >= 3 && IsAsciiLetter(value[0]) && value[1] == ':' && value[2] == '\\') {
    value.remove_prefix(2);
  }
  return value;
}

// Splits off the key; *rest is the text after the separating '='.
bool SplitKey(std::string_view text, std::string_view* key, std::string_view* rest) {
  size_t separator = 0;
  if (!text.empty() && text[0] == '"') {
    const size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return false;
    *key = text.substr(1, close - 1);
    separator = text.find('=', close + 1);
    if (separator == std::string_view::npos) return false;
  } else {
    separator = text.find('=');
    if (separator == std::string_view::npos) return false;
    *key = TrimTrailing(text.substr(0, separator));
  }
  *rest = text.substr(separator + 1);
  return true;
}

// The value after the '=': quoted (text up to the closing quote) or plain.
bool SplitValue(std::string_view rest, std::string_view* value) {
  rest = TrimLeading(rest);
  if (rest.empty()) return false;
  if (rest[0] == '"') {
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    *value = rest.substr(1, close - 1);
  } else {
    *value = TrimTrailing(rest);
  }
  *value = DropDriveLetter(*value);
  return true;
}

}  // namespace

std::string_view SectionHeaderText(SectionKind kind) {
  if (kind < 0 || kind >= static_cast<int>(kSectionHeaders.size())) return "";
  return kSectionHeaders[static_cast<size_t>(kind)];
}

bool ReadScriptLine(platform::Stream* stream, size_t buffer_size, std::string* text) {
  std::string raw;
  if (!platform::ReadStreamLine(stream, buffer_size, &raw)) return false;
  *text = NormalizeScriptLine(raw);
  return true;
}

std::string NormalizeScriptLine(std::string_view raw) {
  // The line ends, for every reader, at its first NUL byte.
  std::string_view line(raw.data(), std::min(raw.size(), raw.find('\0')));
  return std::string(TrimLeading(TrimTrailing(line)));
}

std::optional<SectionKind> RecognizeHeader(std::string_view text) {
  const std::string& alias = Process().first_header_alias;
  if (!alias.empty() && StartsWithNoCase(text, alias)) return kPackageSection;
  for (size_t kind = 0; kind < kSectionHeaders.size(); ++kind) {
    if (StartsWithNoCase(text, kSectionHeaders[kind])) return static_cast<SectionKind>(kind);
  }
  return std::nullopt;
}

bool SplitEntry(std::string_view text, std::string* key, std::string* value) {
  const size_t comment = text.find("//");
  if (comment != std::string_view::npos) text = text.substr(0, comment);
  std::string_view key_text;
  std::string_view rest;
  std::string_view value_text;
  if (!SplitKey(text, &key_text, &rest) || !SplitValue(rest, &value_text)) return false;
  *key = std::string(key_text);
  *value = std::string(value_text);
  return true;
}

bool ParseEntry(std::string_view text, std::string* key, std::string* value) {
  std::string new_key;
  std::string new_value;
  if (!SplitEntry(text, &new_key, &new_value)) return false;
  if (!ExpandText(StringTable(), &new_key) || !ExpandText(StringTable(), &new_value)) return false;
  *key = std::move(new_key);
  *value = std::move(new_value);
  return true;
}

bool StripContinuation(std::string* value) {
  const size_t end = TrimTrailing(*value).size();
  if (end == 0 || (*value)[end - 1] != '\\') return false;
  value->resize(end - 1);
  return true;
}

bool AppendContinuation(std::string* value, std::string_view text) {
  text = TrimLeading(text);
  if (text.empty()) return false;
  value->append(text);
  return true;
}

}  // namespace tes
