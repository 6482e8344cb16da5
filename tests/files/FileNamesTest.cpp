// The naming rules: the dialog's title, which received paths are used, the " copy N" rule
// and the four overwrite choices.
#include <gtest/gtest.h>

#include <map>

#include "files/FileNames.h"

namespace tandrel::files {
namespace {

using platform::EntryKind;

// Checks the naming rules as plain functions: tables of cases go in, and titles, path parts and
// name verdicts come back. No disk is touched. Where a rule asks what already exists,
// Existing::Look hands ChooseName a lookup into a map, so kinds and dates are set per test. The
// copy-number test fixes the overwrite choice at 2 and varies the name, while the overwrite test
// varies the choice and the incoming date.
TEST(FileNames, TitleNamesAtMostFourItems) {
  EXPECT_EQ(TransferTitle({"/home/a/a.txt", "/home/a/b.txt"}), "Select Target Directory for: a.txt b.txt  ...");
  EXPECT_EQ(TransferTitle({"/d/1", "/d/2", "/d/3", "/d/4", "/d/5", "/d/6"}),
            "Select Target Directory for: 1 2 3 4  ...");
  // A drive colon ends the folder part just as a slash does, so "C:x" is cut to "x" although it
  // holds no separator.
  EXPECT_EQ(NamePart("C:x"), "x");
}

TEST(FileNames, OnlyPlainRelativePathsAreUsed) {
  struct Case {
    const char* path;
    bool plain;
    // Stays empty for a refused path, so a caller never gets half of a split: "docs\\..\\..\\x"
    // yields nothing, not even "docs".
    std::vector<std::string> components;
  };
  // Both separators split, mixed or not. An empty component, "." and ".." refuse the whole path,
  // which is why a doubled or trailing separator fails, while "..." is an ordinary name and
  // passes.
  const Case cases[] = {
      {"report.txt", true, {"report.txt"}},
      {"docs\\report.txt", true, {"docs", "report.txt"}},
      {"docs/sub\\x", true, {"docs", "sub", "x"}},
      {"..\\x", false, {}},
      {"docs\\..\\..\\x", false, {}},
      {"C:\\x", false, {}},
      {"/etc/x", false, {}},
      {"\\x", false, {}},
      {"", false, {}},
      {"docs\\\\x", false, {}},
      {"docs\\.\\x", false, {}},
      {"docs\\", false, {}},
      {"...", true, {"..."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    EXPECT_EQ(SplitPlainRelativePath(c.path, components), c.plain) << c.path;
    EXPECT_EQ(components, c.components) << c.path;
  }
}

// A folder of existing names: each with its kind and date.
struct Existing {
  // Keys are whole relative paths in the form ChooseName receives them, with backslashes between
  // folders.
  std::map<std::string, std::pair<EntryKind, std::int64_t>> entries;
  // The returned function keeps a pointer to this object, so the Existing must outlive it. For a
  // missing name it leaves `date` as the caller set it.
  LookUp Look() const {
    return [this](const std::string& name, std::int64_t& date) {
      const auto found = entries.find(name);
      if (found == entries.end()) return EntryKind::Missing;
      date = found->second.second;
      return found->second.first;
    };
  }
};

TEST(FileNames, CopyNumbersFollowTheNameRule) {
  const Existing folder{{{"report.txt", {EntryKind::File, 1}},
                         {"report copy 2.txt", {EntryKind::File, 1}},
                         {"Makefile", {EntryKind::File, 1}},
                         {".profile", {EntryKind::File, 1}},
                         {"docs\\report.txt", {EntryKind::File, 1}},
                         {"movie.avi", {EntryKind::File, 1}},
                         {"a.b\\c", {EntryKind::File, 1}},
                         {"x copy 2", {EntryKind::Other, -1}},
                         {"x", {EntryKind::File, 1}}}};
  struct Case {
    const char* name;
    int firstNumber;
    const char* chosen;
  };
  const Case cases[] = {
      {"report.txt", 2, "report copy 3.txt"},  // copy 2 is taken
      {"movie.avi", 1, "movie copy 1.avi"},    // chunked: numbering starts at 1
      {"movie.avi", 2, "movie copy 2.avi"},
      {"Makefile", 2, "Makefile copy 2"},
      {".profile", 2, ".profile copy 2"},
      {"docs\\report.txt", 2, "docs\\report copy 2.txt"},
      {"a.b\\c", 2, "a.b\\c copy 2"},  // a dot in a folder is no extension
      {"x", 2, "x copy 3"},            // a folder of that name counts as taken
      {"new.txt", 2, "new.txt"},       // nothing there: written as it is
  };
  for (const Case& c : cases) {
    // The incoming date 5 is later than the existing dates, yet nothing is replaced: choice 2
    // looks for a free number instead. For report.txt it starts at 2, finds "report copy 2.txt"
    // taken and settles on 3.
    const NameChoice choice = ChooseName(c.name, 2, c.firstNumber, 5, folder.Look());
    EXPECT_EQ(choice.verdict, NameVerdict::Write) << c.name;
    EXPECT_EQ(choice.name, c.chosen) << c.name;
  }
}

TEST(FileNames, OverwriteChoices) {
  const Existing folder{{{"old.txt", {EntryKind::File, 100}},
                         {"locked.txt", {EntryKind::ReadOnlyFile, 100}},
                         {"dir", {EntryKind::Other, -1}}}};
  struct Case {
    int overwrite;
    const char* name;
    std::int64_t incomingDate;
    NameVerdict verdict;
  };
  const Case cases[] = {
      {0, "old.txt", 50, NameVerdict::Replace},
      {0, "locked.txt", 500, NameVerdict::Skip},  // read-only is not replaced
      {0, "dir", 500, NameVerdict::Skip},
      {0, "fresh.txt", 50, NameVerdict::Write},
      {1, "old.txt", 101, NameVerdict::Replace},  // later date replaces
      {1, "old.txt", 100, NameVerdict::Skip},     // equal date is skipped
      {1, "old.txt", 99, NameVerdict::Skip},
      {1, "old.txt", -1, NameVerdict::Skip},
      {1, "fresh.txt", -1, NameVerdict::Write},
      {3, "old.txt", 500, NameVerdict::Skip},
      {3, "fresh.txt", 500, NameVerdict::Write},
      {7, "old.txt", 500, NameVerdict::Skip},  // an unknown choice touches nothing
  };
  for (const Case& c : cases) {
    const NameChoice choice = ChooseName(c.name, c.overwrite, 2, c.incomingDate, folder.Look());
    EXPECT_EQ(choice.verdict, c.verdict) << c.overwrite << " " << c.name << " " << c.incomingDate;
    // Under these choices the name comes back unchanged, even when the verdict is Skip.
    EXPECT_EQ(choice.name, c.name);
  }
}

}  // namespace
}  // namespace tandrel::files
