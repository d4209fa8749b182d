#include "script/substitution.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/path_helpers.h"

namespace tes {
namespace {

constexpr size_t kNone = std::string::npos;
constexpr size_t kMaxTextLength = kEntryBufferSize - 1;
constexpr std::string_view kRegistryMacro = "$REG:";
// Folder number of the macros that stand for a fixed text.
constexpr int kNoFolder = -1;

struct FolderMacro {
  std::string_view macro;
  int folder;
  // Used when the platform has no such folder, and always for kNoFolder.
  std::string_view fallback;
};

// Passes 1 to 10, in the order they run: the fallbacks of the fonts and
// startup folders and the expansion of $SYSTEM_DIR$ name $WINDOWS_DIR$, which
// its own pass then expands.
constexpr FolderMacro kFolderMacros[] = {
    {"$DESKTOP_DIR$", 16, "\\Windows\\Desktop"},
    {"$FAVORITES_DIR$", 6, "\\Windows\\Favorites"},
    {"$FONTS_DIR$", 20, "$WINDOWS_DIR$\\Fonts"},
    {"$MY_DOCUMENTS_DIR$", 5, "\\My Documents"},
    {"$PROGRAM_FILES_DIR$", 38, "\\Program Files"},
    {"$PROGRAMS_DIR$", 2, "\\Windows\\Programs"},
    {"$START_MENU_DIR$", 11, "\\Windows\\Start Menu"},
    {"$STARTUP_DIR$", 7, "$WINDOWS_DIR$\\Startup"},
    {"$SYSTEM_DIR$", kNoFolder, "$WINDOWS_DIR$"},
    {"$WINDOWS_DIR$", kNoFolder, "\\Windows"},
};

uint64_t special_folder_lookups = 0;

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Notices when a replacement loop comes back to a text it produced before,
// after which it would repeat forever. Brent's method: the current text is
// compared with one saved text, which moves on after 1, 2, 4, ... steps.
class CycleGuard {
 public:
  explicit CycleGuard(const std::string& text) : saved_(text) {}

  void Restart(const std::string& text) {
    saved_ = text;
    steps_ = 0;
    period_ = 1;
  }

  bool Revisited(const std::string& text) {
    if (text == saved_) return true;
    if (++steps_ == period_) {
      saved_ = text;
      steps_ = 0;
      period_ *= 2;
    }
    return false;
  }

 private:
  std::string saved_;
  uint64_t steps_ = 0;
  uint64_t period_ = 1;
};

// One replacement loop over a text: the leftmost occurrence of a pattern is
// replaced, then the pattern is looked for again. Searching again from the
// start finds nothing before the replacement's start minus the pattern's
// length, so the search resumes there; when the inserted text would be found
// again forever, the search resumes after it and never goes back before it.
class ReplaceLoop {
 public:
  ReplaceLoop(std::string* text, std::string_view pattern)
      : text_(text), pattern_(pattern), guard_(*text) {}

  size_t FindNext() const { return text_->find(pattern_, from_); }

  // Replaces `length` bytes at `at`; false when the text would outgrow its
  // buffer or the loop would never end.
  bool Replace(size_t at, size_t length, std::string_view replacement, bool search_on_after) {
    if (text_->size() - length + replacement.size() > kMaxTextLength) return false;
    text_->replace(at, length, replacement);
    if (search_on_after) {
      floor_ = from_ = at + replacement.size();
      guard_.Restart(*text_);
      return true;
    }
    from_ = std::max(floor_, at + 1 >= pattern_.size() ? at + 1 - pattern_.size() : 0);
    return !guard_.Revisited(*text_);
  }

 private:
  std::string* text_;
  std::string_view pattern_;
  size_t from_ = 0;
  size_t floor_ = 0;
  CycleGuard guard_;
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Replaces every occurrence of `search` by `replacement`; false when the text
// is rejected.
bool ReplaceEvery(std::string_view search, std::string_view replacement, std::string* text) {
  const bool search_on_after = Contains(replacement, search);
  ReplaceLoop loop(text, search);
  for (size_t at = loop.FindNext(); at != kNone; at = loop.FindNext()) {
    if (!loop.Replace(at, search.size(), replacement, search_on_after)) return false;
  }
  return true;
}

std::string FolderText(const FolderMacro& macro) {
  if (macro.folder == kNoFolder) return std::string(macro.fallback);
  ++special_folder_lookups;
  std::u16string path;
  if (!platform::GetSpecialFolderPath(macro.folder, &path)) return std::string(macro.fallback);
  return ToNarrow(path);
}

bool ExpandFolderMacro(const FolderMacro& macro, std::string* text) {
  if (!Contains(*text, macro.macro)) return true;
  return ReplaceEvery(macro.macro, FolderText(macro), text);
}

// Start of the property name of a "$REG:" macro at `at`: after the white
// space that follows the colon.
size_t PropertyNameStart(std::string_view text, size_t at) {
  size_t start = at + kRegistryMacro.size();
  while (start < text.size() && IsWhiteSpace(text[start])) ++start;
  return start;
}

// Whether `value` holds a "$REG:" macro naming the property `name`.
bool NamesProperty(std::string_view value, std::string_view name) {
  for (size_t at = value.find(kRegistryMacro); at != std::string_view::npos;
       at = value.find(kRegistryMacro, at + 1)) {
    const size_t start = PropertyNameStart(value, at);
    const size_t close = value.find('$', start);
    if (close == std::string_view::npos) return false;
    if (CompareNoCase(value.substr(start, close - start), name) == 0) return true;
  }
  return false;
}

bool ExpandRegistryMacros(std::string* text) {
  ReplaceLoop loop(text, kRegistryMacro);
  for (size_t at = loop.FindNext(); at != kNone; at = loop.FindNext()) {
    const size_t start = PropertyNameStart(*text, at);
    const size_t close = text->find('$', start);
    if (close == kNone) return false;
    const std::string name = text->substr(start, close - start);
    if (name.size() > kMaxPropertyNameLength) return false;
    std::string value;
    if (!GetProperty(name, &value)) return false;
    if (!loop.Replace(at, close + 1 - at, value, NamesProperty(value, name))) return false;
  }
  return true;
}

// Position of the first entry at or after `first` whose search text occurs in
// the text, or kNone. Every search text of a kind 1 list runs from a '$' to a
// '$', so only the stretches of the text between two '$' are looked up.
size_t NextWrappedMatch(const SubstitutionList& list, std::string_view text, size_t first) {
  std::vector<size_t> dollars;
  for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
    dollars.push_back(i);
  }
  size_t best = kNone;
  for (size_t a = 0; a < dollars.size(); ++a) {
    for (size_t b = a + 1; b < dollars.size(); ++b) {
      const size_t length = dollars[b] - dollars[a] + 1;
      if (length > list.longest_search) break;
      auto found = list.positions.find(text.substr(dollars[a], length));
      if (found == list.positions.end()) continue;
      auto position = std::lower_bound(found->second.begin(), found->second.end(), first);
      if (position != found->second.end()) best = std::min(best, *position);
    }
  }
  return best;
}

size_t NextMatch(const SubstitutionList& list, std::string_view text, size_t first) {
  if (list.kind == 1) return NextWrappedMatch(list, text, first);
  for (size_t i = first; i < list.entries.size(); ++i) {
    const std::optional<std::string>& search = list.entries[i].search;
    if (search && Contains(text, *search)) return i;
  }
  return kNone;
}

// Entries that do not occur in the text are skipped: they would replace nothing.
bool SubstituteEntries(const SubstitutionList& list, std::string* text) {
  for (size_t i = NextMatch(list, *text, 0); i != kNone; i = NextMatch(list, *text, i + 1)) {
    const SubstitutionEntry& entry = list.entries[i];
    if (!ReplaceEvery(*entry.search, entry.replacement, text)) return false;
  }
  return true;
}

std::string WrapInDollars(std::string_view name) {
  std::string wrapped;
  wrapped.reserve(name.size() + 2);
  wrapped.push_back('$');
  wrapped.append(name);
  wrapped.push_back('$');
  return wrapped;
}

SubstitutionList MakeList(unsigned char kind) {
  SubstitutionList list;
  list.kind = kind;
  return list;
}

}  // namespace

SubstitutionList& StringTable() {
  static SubstitutionList list = MakeList(1);
  return list;
}

SubstitutionList& CopyExclusions() {
  static SubstitutionList list = MakeList(0);
  return list;
}

SubstitutionList& BackupExclusions() {
  static SubstitutionList list = MakeList(0);
  return list;
}

int AddEntry(SubstitutionList& list, std::string_view name, std::string_view replacement) {
  SubstitutionEntry entry;
  if (!name.empty() && !replacement.empty()) {
    entry.search = list.kind == 1 ? WrapInDollars(name) : std::string(name);
    entry.replacement = std::string(replacement);
    list.positions[*entry.search].push_back(list.entries.size());
    list.longest_search = std::max(list.longest_search, entry.search->size());
  }
  list.entries.push_back(std::move(entry));
  return 1;
}

int ListContains(const SubstitutionList& list, std::string_view name) {
  for (const SubstitutionEntry& entry : list.entries) {
    if (entry.search && CompareNoCase(*entry.search, name) == 0) return 1;
  }
  return 0;
}

void SubstituteAll(const SubstitutionList& list, std::string* text) {
  std::string expanded = *text;
  if (SubstituteEntries(list, &expanded)) *text = std::move(expanded);
}

int ExpandMacros(std::string* text) {
  for (const FolderMacro& macro : kFolderMacros) {
    if (!ExpandFolderMacro(macro, text)) return 0;
  }
  return ExpandRegistryMacros(text) ? 1 : 0;
}

int ExpandText(const SubstitutionList& list, std::string* text) {
  if (!ExpandMacros(text)) return 0;
  return SubstituteEntries(list, text) ? 1 : 0;
}

void ClearList(SubstitutionList& list) {
  list.entries.clear();
  list.positions.clear();
  list.longest_search = 0;
}

void ResetSubstitutionLists() {
  ClearList(StringTable());
  ClearList(CopyExclusions());
  ClearList(BackupExclusions());
  special_folder_lookups = 0;
}

bool IsFolderMacro(std::string_view macro) {
  for (const FolderMacro& folder : kFolderMacros) {
    if (folder.macro == macro) return true;
  }
  return false;
}

uint64_t SpecialFolderLookups() { return special_folder_lookups; }

}  // namespace tes
