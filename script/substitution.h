// Search-and-replace lists and the expansion of macros and "[STRINGS]" names
// in every key and value of a script.
#ifndef TES_SCRIPT_SUBSTITUTION_H_
#define TES_SCRIPT_SUBSTITUTION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tes {

// Room of an entry's key or value buffer, terminator included: an expansion
// that would outgrow it rejects its text.
constexpr size_t kEntryBufferSize = 1040;

struct SubstitutionEntry {
  std::optional<std::string> search;  // none: takes part in no search or test
  std::string replacement;
};

struct SubstitutionList {
  // 1: names are wrapped in '$' when added; 0: stored unchanged.
  unsigned char kind = 0;
  std::vector<SubstitutionEntry> entries;  // in the order they were added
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
// Replaces every occurrence of each entry's search text, entry by entry.
void SubstituteAll(const SubstitutionList& list, std::string* text);
// The eleven macro passes; 0 when a "$REG:" macro cannot be expanded.
int ExpandMacros(std::string* text);
// ExpandMacros, then (on success) SubstituteAll. 0 when the text is rejected.
int ExpandText(const SubstitutionList& list, std::string* text);
void ClearList(SubstitutionList& list);
// Empties all three lists.
void ResetSubstitutionLists();

}  // namespace tes

#endif  // TES_SCRIPT_SUBSTITUTION_H_
