#include "script/substitution.h"

#include "script/path_helpers.h"

namespace tes {

SubstitutionList& StringTable() {
  static SubstitutionList list{1, {}};
  return list;
}

SubstitutionList& CopyExclusions() {
  static SubstitutionList list{0, {}};
  return list;
}

SubstitutionList& BackupExclusions() {
  static SubstitutionList list{0, {}};
  return list;
}

int AddEntry(SubstitutionList& list, std::string_view name, std::string_view replacement) {
  SubstitutionEntry entry;
  if (!name.empty() && !replacement.empty()) {
    entry.search = list.kind == 1 ? "$" + std::string(name) + "$" : std::string(name);
    entry.replacement = std::string(replacement);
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

// Expansion is not applied yet: texts pass through unchanged.
void SubstituteAll(const SubstitutionList&, std::string*) {}
int ExpandMacros(std::string*) { return 1; }

int ExpandText(const SubstitutionList& list, std::string* text) {
  if (!ExpandMacros(text)) return 0;
  SubstituteAll(list, text);
  return 1;
}

void ClearList(SubstitutionList& list) { list.entries.clear(); }

void ResetSubstitutionLists() {
  ClearList(StringTable());
  ClearList(CopyExclusions());
  ClearList(BackupExclusions());
}

}  // namespace tes
