/*
 * Checks how placeholders in script text are replaced, from the list type up to the full
 * expansion. SubstituteAll applies a list entry by entry in list order; ExpandMacros handles
 * folder and $REG:...$ macros; ExpandText runs the macros first and the string table after them,
 * and stops if the macros fail. The list tests need no device, whereas the expansion tests use a
 * fixture for folders and registry properties. A randomised test compares SubstituteAll with a
 * plain reference loop. Text length, name length and self-reference are bounded, and several tests
 * sit exactly on those bounds.
 */
#include "script/substitution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "properties/property_store.h"
#include "script/path_helpers.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

using Definitions = std::vector<std::pair<std::string, std::string>>;

// Kind 1 marks a string table, whose names match as $NAME$; a list left at its default kind
// matches bare names. The kind is set before the first entry is added. Order and duplicates are
// kept, as both affect the result.
SubstitutionList MakeTable(const Definitions& definitions) {
  SubstitutionList list;
  list.kind = 1;
  for (const auto& [name, replacement] : definitions) AddEntry(list, name, replacement);
  return list;
}

std::string Substituted(const SubstitutionList& list, std::string text) {
  SubstituteAll(list, &text);
  return text;
}

// ---- Lists and membership ------------------------------------------------------

TEST(SubstitutionListTest, ExclusionNamesMatchWholeNamesInAnyCase) {
  SubstitutionList list;
  // Looking in a list without entries is allowed and finds nothing.
  EXPECT_EQ(ListContains(list, "a.txt"), 0);
  AddEntry(list, "Setup.DLL", "exclude");
  EXPECT_EQ(ListContains(list, "setup.dll"), 1);
  EXPECT_EQ(ListContains(list, "SETUP.DLL"), 1);
  EXPECT_EQ(ListContains(list, "setup.dl"), 0);
  EXPECT_EQ(ListContains(list, "xsetup.dll"), 0);
  EXPECT_EQ(ListContains(list, "*.dll"), 0);
}

TEST(SubstitutionListTest, StringTableNamesAreWrappedInDollars) {
  SubstitutionList list = MakeTable({{"APP", "\\Program Files\\Demo"}});
  EXPECT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(ListContains(list, "$app$"), 1);
  EXPECT_EQ(ListContains(list, "APP"), 0);
}

TEST(SubstitutionListTest, EntryWithoutNameOrReplacementTakesPartInNothing) {
  // Both entries are stored and counted, but neither matches. Without this rule the empty name
  // would match each "$$" in a text.
  SubstitutionList list = MakeTable({{"EMPTY", ""}, {"", "value"}});
  EXPECT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(ListContains(list, "$EMPTY$"), 0);
  EXPECT_EQ(ListContains(list, "$$"), 0);
  EXPECT_EQ(Substituted(list, "$EMPTY$ $$"), "$EMPTY$ $$");
}

TEST(SubstitutionListTest, ClearEmptiesTheListAndItsIndex) {
  SubstitutionList list;
  ClearList(list);  // an empty list stays empty
  EXPECT_TRUE(list.entries.empty());

  list = MakeTable({{"APP", "\\Demo"}});
  ClearList(list);
  EXPECT_TRUE(list.entries.empty());
  EXPECT_EQ(ListContains(list, "$APP$"), 0);
  EXPECT_EQ(Substituted(list, "$APP$"), "$APP$");
  // The kind survives clearing: the new entry is again found as $APP$, not as APP.
  AddEntry(list, "APP", "\\Other");
  EXPECT_EQ(Substituted(list, "$APP$"), "\\Other");
}

TEST(SubstitutionListTest, ProcessListsHaveTheirKinds) {
  EXPECT_EQ(StringTable().kind, 1);
  EXPECT_EQ(CopyExclusions().kind, 0);
  EXPECT_EQ(BackupExclusions().kind, 0);
}

// ---- SubstituteAll ----------------------------------------------------------------

struct SubstituteCase {
  const char* what;
  // Order decides the outcome. In the duplicate chain, X=1 finds nothing in "$Y$", Y turns it into
  // "$X$", and the second X then gives "2". A replacement naming an earlier entry stays, since
  // that entry's pass is over. With N defined as "$N", the text "$N$$" becomes "$N" plus the
  // remaining "$", which is "$N$" again and ends as "$N".
  Definitions definitions;
  std::string text;
  std::string expected;
};

TEST(SubstituteAllTest, ListOrderRules) {
  const std::vector<SubstituteCase> cases = {
      {"placeholder with a file name",
       {{"APP", "\\Program Files\\Demo"}},
       "$APP$\\demo.exe",
       "\\Program Files\\Demo\\demo.exe"},
      {"other case not expanded", {{"APP", "\\Demo"}}, "$app$\\demo.exe", "$app$\\demo.exe"},
      {"every occurrence", {{"A", "x"}}, "$A$-$A$-$A$", "x-x-x"},
      {"name defined twice: first wins", {{"A", "first"}, {"A", "second"}}, "$A$", "first"},
      {"replacement naming a later entry", {{"A", "$B$\\x"}, {"B", "\\b"}}, "$A$", "\\b\\x"},
      {"replacement naming an earlier entry stays",
       {{"B", "\\b"}, {"A", "$B$\\x"}},
       "$A$",
       "$B$\\x"},
      {"chain through a duplicate",
       {{"X", "1"}, {"Y", "$X$"}, {"X", "2"}},
       "$Y$",
       "2"},
      {"name holding a dollar", {{"A$B", "ab"}, {"A", "a"}}, "$A$B$ $A$", "ab a"},
      {"unknown names stay", {{"A", "a"}}, "$B$ $A", "$B$ $A"},
      {"replacement holding its own placeholder",
       {{"PATH", "$PATH$;\\extra"}},
       "$PATH$ and $PATH$",
       "$PATH$;\\extra and $PATH$;\\extra"},
      {"own placeholder, then a later entry",
       {{"P", "<$P$ $Q$>"}, {"Q", "q"}},
       "$P$",
       "<$P$ q>"},
      // Searching again from the start finds what a replacement forms with
      // the text around it.
      {"formed with the text after", {{"N", "$N"}}, "$N$$", "$N"},
      {"formed with the text before", {{"N", "N$"}}, "$$N$", "N$"},
  };
  for (const SubstituteCase& c : cases) {
    EXPECT_EQ(Substituted(MakeTable(c.definitions), c.text), c.expected) << c.what;
  }
}

TEST(SubstituteAllTest, ExclusionListReplacesWithoutDollars) {
  SubstitutionList list;
  // Substitution is case-sensitive even for this kind of list, unlike ListContains, which ignores
  // case: OLD stays.
  AddEntry(list, "old", "new");
  EXPECT_EQ(Substituted(list, "old/OLD/old"), "new/OLD/new");
}

TEST(SubstituteAllTest, TextThatWouldOutgrowItsBufferIsLeftAsItWas) {
  // Two replacements and the blank would make 1201 bytes. The text comes back wholly unchanged,
  // not with its first placeholder replaced.
  SubstitutionList list = MakeTable({{"BIG", std::string(600, 'b')}});
  EXPECT_EQ(Substituted(list, "$BIG$ $BIG$"), "$BIG$ $BIG$");
}

// The straightforward reading of the list-order rules, on texts for which it
// ends: each entry in turn, its leftmost occurrence replaced and the search
// started again from the beginning until the search text no longer occurs.
bool ReferenceSubstitute(const Definitions& definitions, std::string* text) {
  for (const auto& [name, replacement] : definitions) {
    if (name.empty() || replacement.empty()) continue;
    const std::string search = "$" + name + "$";
    for (int steps = 0;; ++steps) {
      const size_t at = text->find(search);
      if (at == std::string::npos) break;
      // Tested after the search, so a text that is already finished is accepted whatever its
      // length. The bound of 200 steps or characters also keeps compared texts well below the size
      // where SubstituteAll gives up.
      if (steps > 200 || text->size() > 200) return false;
      text->replace(at, search.size(), replacement);
    }
  }
  return true;
}

TEST(SubstituteAllTest, MatchesTheStraightforwardRulesOnRandomTables) {
  // A fixed seed makes a failing round repeatable. The tiny alphabet with '$' in it makes
  // overlapping names, duplicates and placeholders formed across a replacement's edge frequent.
  std::mt19937 random(20240601);
  auto word = [&random](const char* alphabet, size_t max_length) {
    const std::string letters(alphabet);
    std::string result;
    // Lengths run from 0 to the maximum, so empty names and replacements occur and test that such
    // entries are skipped.
    const size_t length = random() % (max_length + 1);
    for (size_t i = 0; i < length; ++i) result += letters[random() % letters.size()];
    return result;
  };
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    Definitions definitions;
    const size_t count = 1 + random() % 5;
    for (size_t i = 0; i < count; ++i) {
      definitions.emplace_back(word("AB$", 3), word("AB$x", 5));
    }
    const std::string text = word("AB$", 12);
    std::string expected = text;
    if (!ReferenceSubstitute(definitions, &expected)) continue;
    ++compared;
    ASSERT_EQ(Substituted(MakeTable(definitions), text), expected) << "text " << text;
  }
  // Rounds the reference cannot decide are skipped. This bound makes the test fail if so many were
  // skipped that little was compared.
  EXPECT_GT(compared, 15000);
}

// ---- ExpandMacros and ExpandText on the device ------------------------------------

class ExpansionTest : public testing::DeviceTest {
 protected:
  // Writes where $REG:...$ looks names up: the current root key below HKEY_LOCAL_MACHINE.
  static void WriteProperty(std::string_view name, std::string_view value) {
    testing::WriteRegistryString(platform::kHkeyLocalMachine, GetRootKey(), name, value);
  }

  // "<rejected> " and the text as left, when ExpandMacros fails.
  static std::string Macros(std::string text) {
    // ExpandMacros works in place and can fail after some replacements, so the prefix lets one
    // comparison cover both the result and the text it left.
    return ExpandMacros(&text) ? text : "<rejected> " + text;
  }
};

TEST_F(ExpansionTest, FolderMacrosWithTheDefaultFolders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$DESKTOP_DIR$", "\\Windows\\Desktop"},
      {"$FAVORITES_DIR$", "\\Windows\\Favorites"},
      {"$FONTS_DIR$", "\\Windows\\Fonts"},
      {"$MY_DOCUMENTS_DIR$", "\\My Documents"},
      {"$PROGRAM_FILES_DIR$\\Demo", "\\Program Files\\Demo"},
      {"$PROGRAMS_DIR$", "\\Windows\\Programs"},
      {"$START_MENU_DIR$", "\\Windows\\Start Menu"},
      {"$STARTUP_DIR$\\a.lnk", "\\Windows\\Startup\\a.lnk"},
      {"$SYSTEM_DIR$", "\\Windows"},
      {"$WINDOWS_DIR$", "\\Windows"},
      {"$windows_dir$", "$windows_dir$"},
      {"no macro", "no macro"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Macros(text), expected) << text;
}

TEST_F(ExpansionTest, FolderMacrosFollowTheDevice) {
  // The settings are keyed by folder number; as the checks show, 16 feeds the desktop, 38 the
  // program files and 2 the programs folder.
  SetDeviceSettings({{"special_folders",
                      {{"16", "\\Desk"}, {"38", "\\Apps"}, {"2", "$WINDOWS_DIR$\\Progs"}}}});
  EXPECT_EQ(Macros("$DESKTOP_DIR$\\x"), "\\Desk\\x");
  EXPECT_EQ(Macros("$PROGRAM_FILES_DIR$"), "\\Apps");
  // A folder path is searched by the passes that follow its own.
  EXPECT_EQ(Macros("$PROGRAMS_DIR$"), "\\Windows\\Progs");
}

TEST_F(ExpansionTest, MissingFoldersUseTheirFallbacks) {
  nlohmann::json none;
  // A null entry makes the device report no such folder. The eight numbers cover the eight
  // looked-up macros; $SYSTEM_DIR$ and $WINDOWS_DIR$ are fixed texts and need no fallback.
  for (const char* folder : {"2", "5", "6", "7", "11", "16", "20", "38"}) none[folder] = nullptr;
  SetDeviceSettings({{"special_folders", none}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$DESKTOP_DIR$", "\\Windows\\Desktop"},
      {"$FAVORITES_DIR$", "\\Windows\\Favorites"},
      {"$FONTS_DIR$", "\\Windows\\Fonts"},
      {"$MY_DOCUMENTS_DIR$", "\\My Documents"},
      {"$PROGRAM_FILES_DIR$", "\\Program Files"},
      {"$PROGRAMS_DIR$", "\\Windows\\Programs"},
      {"$START_MENU_DIR$", "\\Windows\\Start Menu"},
      {"$STARTUP_DIR$", "\\Windows\\Startup"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Macros(text), expected) << text;
}

TEST_F(ExpansionTest, FolderIsAskedOncePerPassAndCall) {
  // The counter is process-wide, so differences are compared. Three uses of one macro cost one
  // lookup; the next call costs two, one for each folder it names, because results are not kept
  // between calls.
  const uint64_t before = SpecialFolderLookups();
  EXPECT_EQ(Macros("$DESKTOP_DIR$;$DESKTOP_DIR$;$DESKTOP_DIR$"),
            "\\Windows\\Desktop;\\Windows\\Desktop;\\Windows\\Desktop");
  EXPECT_EQ(SpecialFolderLookups(), before + 1);
  EXPECT_EQ(Macros("$DESKTOP_DIR$ $FONTS_DIR$ $FONTS_DIR$"), "\\Windows\\Desktop \\Windows\\Fonts "
                                                             "\\Windows\\Fonts");
  EXPECT_EQ(SpecialFolderLookups(), before + 3);
  // Texts without folder macros ask nothing; the fixed macros ask nothing.
  EXPECT_EQ(Macros("$SYSTEM_DIR$ $WINDOWS_DIR$ plain"), "\\Windows \\Windows plain");
  EXPECT_EQ(SpecialFolderLookups(), before + 3);
}

TEST_F(ExpansionTest, FolderPathHoldingItsOwnMacroIsInsertedOnce) {
  // The inserted path is not searched again by its own pass, which would otherwise never end; the
  // second occurrence in the text is still replaced.
  SetDeviceSettings({{"special_folders", {{"16", "\\D$DESKTOP_DIR$"}}}});
  EXPECT_EQ(Macros("$DESKTOP_DIR$|$DESKTOP_DIR$"), "\\D$DESKTOP_DIR$|\\D$DESKTOP_DIR$");
}

TEST_F(ExpansionTest, RegistryMacros) {
  // $REG:CURRENT_DIRECTORY$ has no property of that name here and yields the InstallDir value.
  // Blanks after the colon are skipped, while "Temp" and "Temp " are two properties. Property
  // names match in any case, but the $REG: prefix does not.
  WriteProperty("InstallDir", "\\Program Files\\Demo");
  WriteProperty("Temp", "\\Temp");
  WriteProperty("Temp ", "spaced");
  WriteProperty("Folder", "$WINDOWS_DIR$\\x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$REG:InstallDir$\\demo.exe", "\\Program Files\\Demo\\demo.exe"},
      {"$REG:CURRENT_DIRECTORY$", "\\Program Files\\Demo"},
      {"$REG:  \tInstallDir$", "\\Program Files\\Demo"},
      {"$REG:Temp $", "spaced"},  // blanks before the closing '$' belong to the name
      {"a=$REG:Temp$;b", "a=\\Temp;b"},
      {"$REG:Temp$$REG:temp$", "\\Temp\\Temp"},
      {"$reg:Temp$", "$reg:Temp$"},
      // A property value is not searched for folder macros.
      {"$REG:Folder$", "$WINDOWS_DIR$\\x"},
      {"$WINDOWS_DIR$ $REG:Temp$", "\\Windows \\Temp"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Macros(text), expected) << text;
}

TEST_F(ExpansionTest, RegistryMacroThatCannotExpandRejectsTheText) {
  // Expansion goes from left to right and stops at the first macro that fails, because its closing
  // '$' or its property is missing. Replacements already made stay: "x $REG:A$ $REG:B" is left as
  // "x a $REG:B", and macros after the failure are untouched.
  WriteProperty("A", "a");
  WriteProperty("B", "b");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$REG:A", "<rejected> $REG:A"},
      {"x $REG:A$ $REG:B", "<rejected> x a $REG:B"},
      {"$REG:A$ $REG:Missing$ $REG:B$", "<rejected> a $REG:Missing$ $REG:B$"},
      {"$REG:Absent$", "<rejected> $REG:Absent$"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Macros(text), expected) << text;
}

TEST_F(ExpansionTest, PropertyNamesUpTo199Characters) {
  const std::string longest(199, 'n');
  WriteProperty(longest, "found");
  // The 200-character property does exist, so its rejection comes from the length limit and not
  // from a failed lookup.
  WriteProperty(longest + "n", "too long");
  EXPECT_EQ(Macros("$REG:" + longest + "$"), "found");
  EXPECT_EQ(Macros("$REG:" + longest + "n$"), "<rejected> $REG:" + longest + "n$");
}

TEST_F(ExpansionTest, PropertyValueNamingAnotherPropertyIsExpandedToo) {
  // A property value is searched again for $REG:...$ macros: Base gives $REG:Root$\sub, then
  // \root\sub.
  WriteProperty("Base", "$REG:Root$\\sub");
  WriteProperty("Root", "\\root");
  EXPECT_EQ(Macros("$REG:Base$\\x"), "\\root\\sub\\x");
}

TEST_F(ExpansionTest, PropertyValueNamingItselfIsInsertedOnce) {
  // The inner name differs in case and has a leading blank, yet still counts as the same property.
  // It stays as text, and expansion goes on with the macro that follows.
  WriteProperty("Self", "<$REG: self$>");
  WriteProperty("Temp", "\\Temp");
  EXPECT_EQ(Macros("$REG:Self$ $REG:Temp$"), "<$REG: self$> \\Temp");
}

TEST_F(ExpansionTest, PropertiesNamingEachOtherRejectTheText) {
  // The first pair swaps texts of equal length and would go round forever, so a length limit alone
  // could not stop it. The second pair adds a letter with each replacement.
  WriteProperty("Ping", "$REG:Pong$");
  WriteProperty("Pong", "$REG:Ping$");
  WriteProperty("Grow", "x$REG:Grew$");
  WriteProperty("Grew", "y$REG:Grow$");
  std::string text = "$REG:Ping$";
  EXPECT_EQ(ExpandMacros(&text), 0);
  text = "$REG:Grow$";
  EXPECT_EQ(ExpandMacros(&text), 0);
}

TEST_F(ExpansionTest, TextMayGrowTo1039Bytes) {
  // Four values of 259 bytes make 1036, and three more letters reach the limit of 1039 exactly.
  WriteProperty("Long", std::string(259, 'v'));
  const std::string four = "$REG:Long$$REG:Long$$REG:Long$$REG:Long$";
  const std::string fits = four + std::string(1039 - 4 * 259, 't');
  EXPECT_EQ(Macros(fits), std::string(4 * 259, 'v') + std::string(1039 - 4 * 259, 't'));
  // Rejected at the replacement that would pass the limit, nothing cut.
  const std::string three(3 * 259, 'v');
  // With four letters the last replacement would make 777 + 259 + 4 = 1040 bytes, so the fourth
  // macro stays. In the next check the unexpanded fifth macro counts with its 10 bytes, and the
  // fourth is refused again at 1046.
  EXPECT_EQ(Macros(fits + "t"), "<rejected> " + three + "$REG:Long$" + std::string(4, 't'));
  EXPECT_EQ(Macros(four + "$REG:Long$"), "<rejected> " + three + "$REG:Long$$REG:Long$");
}

TEST_F(ExpansionTest, TextGrownByTheStringTableIsRejected) {
  // One replacement gives 520 bytes and passes; two give 1040, one above the limit for expanded
  // text, and ExpandText reports failure.
  SubstitutionList list = MakeTable({{"BIG", std::string(520, 'b')}});
  std::string text = "$BIG$";
  EXPECT_EQ(ExpandText(list, &text), 1);
  text = "$BIG$$BIG$";
  EXPECT_EQ(ExpandText(list, &text), 0);
}

TEST_F(ExpansionTest, ExpandTextRunsMacrosBeforeTheStringTable) {
  WriteProperty("Temp", "\\Temp");
  // Both replacements hold macros, and these remain in the result because the macro pass is over
  // when the table is applied. The $REG:Temp$ written directly in the text is expanded.
  SubstitutionList list =
      MakeTable({{"APP", "$WINDOWS_DIR$\\App"}, {"DIR", "$REG:Temp$"}});
  std::string text = "$APP$ $REG:Temp$ $DIR$";
  EXPECT_EQ(ExpandText(list, &text), 1);
  EXPECT_EQ(text, "$WINDOWS_DIR$\\App \\Temp $REG:Temp$");
}

TEST_F(ExpansionTest, FailedMacroKeepsTheStringTableOut) {
  SubstitutionList list = MakeTable({{"APP", "\\Demo"}});
  std::string text = "$APP$\\$REG:Temp";
  EXPECT_EQ(ExpandText(list, &text), 0);
  // $APP$ is defined but still unexpanded, which shows that the table was not applied after the
  // macro failure.
  EXPECT_EQ(text, "$APP$\\$REG:Temp");
  text = "$APP$\\$REG:Missing$";
  EXPECT_EQ(ExpandText(list, &text), 0);
  EXPECT_EQ(text, "$APP$\\$REG:Missing$");
}

TEST_F(ExpansionTest, ResetZeroesTheLookupCount) {
  // One lookup makes the counter non-zero first, so the zero after the reset means something.
  Macros("$FONTS_DIR$");
  EXPECT_GT(SpecialFolderLookups(), 0u);
  ResetSubstitutionLists();
  EXPECT_EQ(SpecialFolderLookups(), 0u);
}

}  // namespace
}  // namespace tes
