#include "script/path_helpers.h"

#include "platform/platform.h"
#include "script/process_values.h"

namespace tes {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Drops the first of every pair of adjacent backslashes, left to right.
void CollapseDoubledBackslashes(std::string* path) {
  if (path->find("\\\\") == std::string::npos) return;
  std::string out;
  out.reserve(path->size());
  for (size_t i = 0; i < path->size(); ++i) {
    if ((*path)[i] == '\\' && i + 1 < path->size() && (*path)[i + 1] == '\\') ++i;
    out.push_back((*path)[i]);
  }
  *path = std::move(out);
}

}  // namespace

int ResolvePath(std::string* out, std::string_view path, bool copy_unmatched) {
  out->clear();
  int result = 1;
  if (path.size() >= 2 && path[0] == '.' && path[1] == '\\') {
    *out = Process().install_directory + "\\" + std::string(path.substr(2));
  } else if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && path[2] == '\\') {
    out->assign(path.substr(2));
  } else if (path == ".") {
    *out = Process().install_directory;
  } else if (copy_unmatched) {
    out->assign(path);
  } else {
    result = 0;
  }
  if (!out->empty()) CollapseDoubledBackslashes(out);
  return result;
}

int CreateMissingDirs(std::string_view path) {
  size_t separator = FindFirstSeparator(path);
  if (separator == kNoPosition) return 1;
  for (size_t i = separator + 1; i < path.size(); ++i) {
    if (!IsSeparator(path[i])) continue;
    std::string_view prefix = path.substr(0, i);
    if (PathAccess(prefix, 0) != 0 && CreateOneDir(prefix) != 0) return 0;
  }
  return 1;
}

int CreateOneDir(std::string_view path) {
  size_t colon = path.find(':');
  if (colon != std::string_view::npos) path = path.substr(colon + 1);
  if (path.empty() || path[0] != '\\') return -1;
  if (PathAccess(path, 0) == 0) return 0;
  return platform::CreateDirectory(ToWide(path)) ? 0 : -1;
}

int PathAccess(std::string_view path, int mode) {
  uint32_t attributes = platform::GetFileAttributes(ToWide(path));
  if (attributes == platform::kInvalidAttributes) return -1;
  if ((mode == 2 || mode == 6) && (attributes & platform::kAttributeReadOnly)) return -1;
  return 0;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  for (size_t i = 0;; ++i) {
    if (i == a.size() && i == b.size()) return 0;
    // The terminator of the shorter string compares as 0.
    const auto ca = static_cast<signed char>(i < a.size() ? FoldAscii(a[i]) : '\0');
    const auto cb = static_cast<signed char>(i < b.size() ? FoldAscii(b[i]) : '\0');
    if (ca < cb) return -1;
    if (ca > cb) return 1;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

size_t FindLastChar(std::string_view text, char c) { return text.rfind(c); }

size_t FindFirstSeparator(std::string_view text) { return text.find_first_of("\\/"); }

size_t FindLastSeparator(std::string_view text) { return text.find_last_of("\\/"); }

size_t FindLastSeparatorW(std::u16string_view text) { return text.find_last_of(u"\\/"); }

std::u16string ToWide(std::string_view narrow) { return platform::NarrowToWide(narrow); }

std::string ToNarrow(std::u16string_view wide) { return platform::WideToNarrow(wide); }

}  // namespace tes
