// The settings file format: one value per line as `Name=type:value`, and the reading and
// the all-or-nothing replacing of the file on disk. Knows nothing of what the values mean.
//
// Types: `dword` (a signed 32-bit decimal), `sz` (the text to the end of the line) and
// `binary` (hex, two digits per byte). A line without `=` is ignored; when a name appears
// on several lines, the first one counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::app {

// The values of one settings file. A value is parsed only when it is asked for, so a
// malformed value fails the read that asks for it and nothing else.
class SettingsValues {
 public:
  // The type a value is stored with, before its value is parsed. Other: a type that is
  // none of the three, or none at all.
  enum class Type { Missing, Dword, Text, Binary, Other };

  static SettingsValues Parse(std::string_view text);

  bool Has(std::string_view name) const;
  Type TypeOf(std::string_view name) const;
  // Each read fails (nullopt) when the value is missing, of another type, or malformed:
  // a dword outside the signed 32-bit range or with anything but an optional minus and
  // digits, a binary with an odd number of digits or a non-hex digit.
  std::optional<std::int32_t> ReadDword(std::string_view name) const;
  std::optional<std::string> ReadText(std::string_view name) const;
  std::optional<std::vector<std::uint8_t>> ReadBinary(std::string_view name) const;
  // The value's whole line as it stands in the file, without its '\n' (a '\r' before it
  // stays), so that it can be carried into a new file byte for byte.
  std::optional<std::string> Line(std::string_view name) const;

 private:
  struct Entry {
    std::string line;
    std::string type;
    std::string value;
  };
  const Entry* Find(std::string_view name, std::string_view type) const;

  std::map<std::string, Entry, std::less<>> entries_;
};

// Builds the text of a settings file, one line per call, in the order of the calls.
class SettingsWriter {
 public:
  void WriteDword(std::string_view name, std::int32_t value);
  // A line break or a NUL cannot be kept in one line: the text is cut at the first one.
  void WriteText(std::string_view name, std::string_view value);
  void WriteBinary(std::string_view name, std::span<const std::uint8_t> bytes);
  // A line taken over from an earlier file with SettingsValues::Line.
  void WriteLine(std::string_view line);

  const std::string& Contents() const { return contents_; }

 private:
  std::string contents_;
};

enum class FileReadOutcome { Read, Missing, Unreadable };

struct FileReadResult {
  FileReadOutcome outcome = FileReadOutcome::Missing;
  std::string contents;  // only for Read
};

// Reads a whole settings file. Missing: there is no file at path (nor its folder).
// Unreadable: something is there but cannot be read, or is far larger than any settings
// file (so a stray device or huge file is never pulled into memory).
FileReadResult ReadSettingsFile(const std::string& path);

// What SetAsideSettingsFile did. keptAs: the name the file now has, empty when there was
// no file left to keep; error: the errno of the failure.
struct SetAsideResult {
  bool done = false;
  std::string keptAs;
  int error = 0;
};

// Moves whatever stands at path (a file that cannot be read, or holds no settings) aside to
// the first free one of `path.unreadable`, `path.unreadable.2`, ... so that no save replaces
// it and no earlier one is replaced. Nothing there any more counts as done. Never throws.
SetAsideResult SetAsideSettingsFile(const std::string& path);

// Replaces the file at path with contents, all or nothing: the contents go to a new file
// (mode 0600) in the same folder, are flushed to the disk, and only then is it renamed over
// the old one. Creates the folder if it is missing. On any failure the old file is left as
// it was, no temporary file remains, and the result is false. Never throws.
bool ReplaceSettingsFile(const std::string& path, std::string_view contents);

// Removes what replacements of the file at path left behind when the program ended in the
// middle of one: the regular files in its folder named as ReplaceSettingsFile names its
// temporary files. Nothing else is touched, links are not followed. Never throws.
void RemoveLeftoverTemporaryFiles(const std::string& path);

}  // namespace tandrel::app
