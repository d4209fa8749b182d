// Search-and-replace lists and the expansion of macros and "[STRINGS]" names
// in every key and value of a script.
//
// Expansion works on an entry's key or value, whose buffer holds at most
// kEntryBufferSize - 1 bytes: a replacement that would make the text longer
// rejects the text (it is never cut). Each replacement loop works as if it
// searched again from the beginning of the text after every replacement, so
// that text formed around an inserted replacement is found too; when the
// inserted text holds what the loop searches for again (a replacement holding
// its own search text, a property value holding a "$REG:" macro of the same
// property), the loop searches on after it instead, and a loop that would
// come back to a text it has already produced rejects the text. Both cases
// would otherwise never end.
#ifndef TES_SCRIPT_SUBSTITUTION_H_
#define TES_SCRIPT_SUBSTITUTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tes {

// Room of an entry's key or value buffer, terminator included: an expansion
// that would outgrow it rejects its text.
constexpr size_t kEntryBufferSize = 1040;
// Longest property name of a "$REG:" macro; a longer one rejects the text.
constexpr size_t kMaxPropertyNameLength = 199;

struct SubstitutionEntry {
  std::optional<std::string> search;  // none: takes part in no search or test
  std::string replacement;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Change a list only through AddEntry and ClearList, which keep its index.
struct SubstitutionList {
  // 1: names are wrapped in '$' when added; 0: stored unchanged.
  unsigned char kind = 0;
  std::vector<SubstitutionEntry> entries;  // in the order they were added
  // Positions in `entries` of each search text, ascending, and the length of
  // the longest one: a text is matched against the names it holds, so that
  // expansion takes no longer with a long list than with a short one.
  std::unordered_map<std::string, std::vector<size_t>, TextHash, std::equal_to<>> positions;
  size_t longest_search = 0;
};

// The three lists of the process.
SubstitutionList& StringTable();       // kind 1, "[STRINGS]" names
SubstitutionList& CopyExclusions();    // kind 0, "[COPY]" exclude names
SubstitutionList& BackupExclusions();  // kind 0, "[BACKUP]" exclude names

// Appends an entry (no duplicate check); an empty name or replacement gives
// an entry without search text. Returns 1.
int AddEntry(SubstitutionList& list, std::string_view name, std::string_view replacement);
// 1 when some entry's search text equals `name` (ASCII case folded), else 0.
int ListContains(const SubstitutionList& list, std::string_view name);
// Takes the entries in list order and replaces every occurrence of each one's
// search text (case-sensitive) before trying the next, so a replacement is
// expanded by later entries and the first of two equal names wins. A text that
// would outgrow its buffer, or never end, is left as it was.
void SubstituteAll(const SubstitutionList& list, std::string* text);
// The eleven macro passes, in order: the eight special folders (the platform
// asked at most once per pass and call, a fallback when it has none),
// $SYSTEM_DIR$, $WINDOWS_DIR$, then "$REG:name$" read with GetProperty.
// 0 when a "$REG:" macro has no closing '$', a name over 199 characters or a
// property that cannot be read, or when the text would outgrow its buffer or
// never end; the text then keeps the expansions made before.
int ExpandMacros(std::string* text);
// ExpandMacros, then (on success) SubstituteAll. 0 when the text is rejected.
int ExpandText(const SubstitutionList& list, std::string* text);
void ClearList(SubstitutionList& list);
// Empties all three lists and zeroes the lookup count below.
void ResetSubstitutionLists();

// Whether the text is one of the folder macros of ExpandMacros, '$' signs
// included ("$WINDOWS_DIR$").
bool IsFolderMacro(std::string_view macro);

// Special-folder lookups that ExpandMacros asked of the platform so far.
uint64_t SpecialFolderLookups();

}  // namespace tes

#endif  // TES_SCRIPT_SUBSTITUTION_H_
