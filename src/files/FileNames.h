// The naming rules of a file transfer: which received paths may be used, how a path is
// cut into names, the " copy N" rule, and the title of the receiver's folder dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::files {

inline constexpr std::string_view TitlePrefix = "Select Target Directory for: ";

// The folder dialog's title for these dropped paths: the prefix, the name parts of the
// first four each followed by a space, then " ...".
std::string TransferTitle(const std::vector<std::string>& dropped);
// The text after the last backslash, slash or colon.
std::string NamePart(std::string_view path);

// The longest title a sender builds: the prefix, four names of at most 255 bytes (the
// longest name a file system here holds) each with its space, and " ...".
inline constexpr std::size_t MostTitleBytes = TitlePrefix.size() + 4 * (255 + 1) + 4;
// A received title as the folder dialog shows it: no control character, nothing that is
// not UTF-8 (wire::ShownText), at most MostTitleBytes.
std::string ShownTitle(std::string_view title);

// A path as it travels (backslashes between its names) as this computer shows it in the
// progress window and the log: with '/' between the names, and made safe to show
// (wire::ShownText: no control character, nothing that is not UTF-8).
std::string ShownFileName(std::string_view wirePath);

// A received path names a place inside the target folder only when it is not empty, does
// not start with a separator, holds no colon, and every component (split at backslash and
// slash) is a real name: not empty, not "." and not "..". Its components then.
bool SplitPlainRelativePath(std::string_view path, std::vector<std::string>& components);
// A received name with a control character in it (a line break, an escape, a direction
// override) is not created: it would forge lines wherever it is listed.
bool HoldsControlCharacter(std::string_view path);

// What to do with an incoming file, decided by the overwrite choice.
enum class NameVerdict {
  Write,    // nothing is at `name`: write it there
  Replace,  // replace the file at `name`
  Skip,     // leave what is there; answer with the skip answer
};
struct NameChoice {
  NameVerdict verdict = NameVerdict::Skip;
  std::string name;  // the path (wire form) to write, after any renaming
  const char* why = "";  // for a skip: why, as the log says it
};

// What is at a path below the target folder, and the date of a file there.
using LookUp = std::function<platform::EntryKind(const std::string& path, std::int64_t& date)>;

// The name rule. `overwrite` is FileOverwrite (0 always, 1 when older, 2 new name,
// 3 skip; other values skip); `firstNumber` is 2 for a whole file and 1 for a chunked
// one; `incomingDate` the file's date. A read-only file or something other than a file
// is never replaced.
NameChoice ChooseName(const std::string& name, std::int32_t overwrite, int firstNumber,
                      std::int64_t incomingDate, const LookUp& look);

}  // namespace tandrel::files
