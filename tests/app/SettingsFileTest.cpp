// The settings file format (which lines count, which values parse) and reading and
// replacing the file on disk.
#include "app/SettingsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;

// Checks the settings file from its text form to its replacement on disk. SettingsValues parses
// lines of the form name=type:value, SettingsWriter produces them, and ReadSettingsFile and
// ReplaceSettingsFile move whole contents from and to a path. The parsing and writing tests work
// on strings alone, while the disk tests each make their own TempFolder, whose destructor removes
// it with everything inside. The helpers that read and write raw files bypass the code under test,
// so its results are judged independently.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tandrel-file-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a modifiable
    // string. If it fails, path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The overload taking an error code reports failure through it, so a cleanup problem does not
    // throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string ContentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& contents) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller reads it.
  std::ofstream(path, std::ios::binary) << contents;
}

// The accepted form is an optional minus and decimal digits, within the signed 32-bit range:
// 2147483647 parses and 2147483648 does not. Leading zeros are allowed; a plus sign, spaces, hex,
// a letter O and an upper-case type name are not.
TEST(SettingsValuesTest, DwordIsASigned32BitDecimalAndNothingElse) {
  constexpr auto Min = std::numeric_limits<std::int32_t>::min();
  constexpr auto Max = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* line;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"V=dword:80", 80},          {"V=dword:-5", -5},           {"V=dword:007", 7},
      {"V=dword:2147483647", Max}, {"V=dword:-2147483648", Min}, {"V=dword:2147483648", {}},
      {"V=dword:-2147483649", {}}, {"V=dword:", {}},             {"V=dword:-", {}},
      {"V=dword:+80", {}},         {"V=dword: 80", {}},          {"V=dword:80 ", {}},
      {"V=dword:0x10", {}},        {"V=dword:8O", {}},           {"V=DWORD:80", {}},
      {"V=sz:80", {}},             {"V=binary:50", {}},          {"V=80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const SettingsValues values = SettingsValues::Parse(c.line);
    // A value that does not parse still counts as present, so callers can tell a damaged value
    // from a missing one.
    EXPECT_TRUE(values.Has("V"));
    EXPECT_EQ(values.ReadDword("V"), c.expected);
  }
}

// Digits of either case are accepted. No digits at all is a valid empty value, distinct from the
// nullopt given for an odd count, a non-hex character, a trailing space or another type.
TEST(SettingsValuesTest, BinaryIsTwoHexDigitsPerByte) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* line;
    std::optional<Bytes> expected;
  } cases[] = {
      {"B=binary:00ff7f", Bytes{0x00, 0xff, 0x7f}},
      {"B=binary:ABcd", Bytes{0xab, 0xcd}},
      {"B=binary:", Bytes{}},
      {"B=binary:0", {}},
      {"B=binary:0g", {}},
      {"B=binary:00 ", {}},
      {"B=sz:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SettingsValues::Parse(c.line).ReadBinary("B"), c.expected);
  }
}

// Just the first equals sign and the type prefix are structure; later = and : characters and the
// spaces at both ends belong to the text. An empty text is a value, while a wrong type or a
// missing name gives nullopt.
TEST(SettingsValuesTest, TextIsTakenAsItStandsToTheEndOfTheLine) {
  const SettingsValues values = SettingsValues::Parse("T=sz:  a=b:c  \nE=sz:\nD=dword:1\n");
  EXPECT_EQ(values.ReadText("T"), "  a=b:c  ");
  EXPECT_EQ(values.ReadText("E"), "");
  EXPECT_EQ(values.ReadText("D"), std::nullopt);
  EXPECT_EQ(values.ReadText("Missing"), std::nullopt);
}

TEST(SettingsValuesTest, OnlyNamedLinesCountAndTheFirstOfANameWins) {
  const SettingsValues values = SettingsValues::Parse(
      "\n"
      "no equals sign here\n"
      "=dword:5\n"
      "A=dword:1\r\n"
      "A=dword:2\n"
      "B=sz:first\n"
      "B=dword:3\n"
      "C=dword:4");  // no line end after the last line
  EXPECT_FALSE(values.Has(""));
  EXPECT_FALSE(values.Has("no equals sign here"));
  // The line ends in a carriage return, yet the number parses: ReadDword tolerates that one
  // character, though it refuses a trailing space.
  EXPECT_EQ(values.ReadDword("A"), 1);
  EXPECT_EQ(values.Line("A"), "A=dword:1\r");  // carried into a new file as it stood
  EXPECT_EQ(values.ReadText("B"), "first");
  // The first B line is text, and the later dword line of the same name is not used as a fallback.
  EXPECT_EQ(values.ReadDword("B"), std::nullopt);
  EXPECT_EQ(values.ReadDword("C"), 4);
}

TEST(SettingsWriterTest, WritesOneLinePerValueInCallOrder) {
  SettingsWriter writer;
  writer.WriteDword("D", -7);
  writer.WriteText("T", "10.0.0.1");
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  writer.WriteBinary("B", bytes);
  // WriteLine takes a finished line and adds just the line end, so a stored line can be carried
  // over without being parsed.
  writer.WriteLine("K=binary:0102");
  EXPECT_EQ(writer.Contents(), "D=dword:-7\nT=sz:10.0.0.1\nB=binary:00abff\nK=binary:0102\n");
}

// Without the cut, text holding a line break could add a setting of its own: a, a newline and
// B=dword:1 would become two lines. The case with a NUL gives its length, 11, because a plain
// literal would end at that character.
TEST(SettingsWriterTest, TextIsCutAtTheFirstLineBreakOrNul) {
  const struct {
    std::string text;
    std::string stored;
  } cases[] = {
      {"a\nB=dword:1", "a"},
      {"a\rB=dword:1", "a"},
      {std::string("a\0B=dword:1", 11), "a"},
      {"\n", ""},
      {"a b=c:d", "a b=c:d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    SettingsWriter writer;
    writer.WriteText("T", c.text);
    EXPECT_EQ(writer.Contents(), "T=sz:" + c.stored + "\n");
  }
}

TEST(SettingsFileTest, ReadTellsAMissingFileFromOneThatCannotBeRead) {
  TempFolder folder;
  const fs::path file = folder.Path() / "settings.conf";
  EXPECT_EQ(ReadSettingsFile(file.string()).outcome, FileReadOutcome::Missing);
  // A missing parent folder counts as a missing file too, not as an unreadable one.
  EXPECT_EQ(ReadSettingsFile((folder.Path() / "absent" / "settings.conf").string()).outcome,
            FileReadOutcome::Missing);

  WriteFile(file, "A=dword:1\n");
  const FileReadResult read = ReadSettingsFile(file.string());
  EXPECT_EQ(read.outcome, FileReadOutcome::Read);
  EXPECT_EQ(read.contents, "A=dword:1\n");

  const fs::path directory = folder.Path() / "directory";
  fs::create_directory(directory);
  EXPECT_EQ(ReadSettingsFile(directory.string()).outcome, FileReadOutcome::Unreadable);

  // Opening a FIFO for reading would wait for a writer forever.
  const fs::path fifo = folder.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadSettingsFile(fifo.string()).outcome, FileReadOutcome::Unreadable);

  const fs::path huge = folder.Path() / "huge";
  // 2 << 20 is 2097152 bytes, 2 MiB, which is over the size the reader accepts.
  WriteFile(huge, std::string(2 << 20, 'x'));
  EXPECT_EQ(ReadSettingsFile(huge.string()).outcome, FileReadOutcome::Unreadable);
}

TEST(SettingsFileTest, ReplaceWritesTheWholeFileForTheOwnerOnly) {
  TempFolder folder;
  const fs::path file = folder.Path() / "new" / "folder" / "settings.conf";
  // The first call must also create the two missing parent folders; the second replaces an
  // existing file.
  ASSERT_TRUE(ReplaceSettingsFile(file.string(), "A=dword:1\n"));
  ASSERT_TRUE(ReplaceSettingsFile(file.string(), "B=dword:2\n"));

  EXPECT_EQ(ContentsOf(file), "B=dword:2\n");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // One entry in the folder means neither replacement left a temporary file beside the settings.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(SettingsFileTest, ReplaceThatCannotCompleteLeavesNothingBehind) {
  TempFolder folder;
  // A regular file where the folder should be: the folder cannot be made.
  const fs::path blocker = folder.Path() / "blocker";
  WriteFile(blocker, "keep");
  EXPECT_FALSE(ReplaceSettingsFile((blocker / "settings.conf").string(), "A=dword:1\n"));
  EXPECT_EQ(ContentsOf(blocker), "keep");

  // A non-empty folder in the file's place: the rename at the end fails.
  const fs::path occupied = folder.Path() / "settings.conf";
  fs::create_directories(occupied / "inside");
  EXPECT_FALSE(ReplaceSettingsFile(occupied.string(), "A=dword:1\n"));
  // The folder and its contents must survive the failed replacement.
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing. A leftover
  // temporary file would appear as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocker", "settings.conf"}));
}

}  // namespace
}  // namespace tandrel::app
