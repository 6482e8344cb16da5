// The naming rules of a file transfer.
#include "files/FileNames.h"

#include <algorithm>

#include "wire/HandshakeRecord.h"

namespace tandrel::files {

namespace {
// Past this many " copy N" names in use the file is skipped rather than searched on.
constexpr int MaxCopyNumber = 10000;

// Long enough for any path a file system takes.
constexpr std::size_t MostShownBytes = 4096;

constexpr const char* ReadOnlyThere = "a read-only file of that name is there";
constexpr const char* NoFileThere = "something that is not a file has that name";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Why a name that is taken cannot be replaced, when that is not the overwrite choice.
const char* NotReplaceable(platform::EntryKind existing) {
  return existing == platform::EntryKind::ReadOnlyFile ? ReadOnlyThere : NoFileThere;
}
}  // namespace

std::string ShownFileName(std::string_view wirePath) {
  std::string path(wirePath);
  std::replace(path.begin(), path.end(), '\\', '/');
  return wire::ShownText(path, MostShownBytes);
}

std::string ShownTitle(std::string_view title) { return wire::ShownText(title, MostTitleBytes); }

bool HoldsControlCharacter(std::string_view path) { return wire::HasControlCharacter(path); }

std::string NamePart(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/:");
  // A path that ends in a separator or colon yields an empty string, since nothing follows the
  // cut.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string TransferTitle(const std::vector<std::string>& dropped) {
  std::string title(TitlePrefix);
  const std::size_t named = std::min<std::size_t>(dropped.size(), 4);
  // Each name brings its own trailing space, so two spaces stand before the dots: "a.txt b.txt
  // ...".
  for (std::size_t index = 0; index < named; ++index) title += NamePart(dropped[index]) + " ";
  title += " ...";
  return title;
}

// Scans once from left to right, filling `components` as it goes; every refusal leaves it empty,
// so a caller never sees half a path.
bool SplitPlainRelativePath(std::string_view path, std::vector<std::string>& components) {
  components.clear();
  if (path.empty() || IsSeparator(path.front()) || path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view name = path.substr(start, end - start);
    // An empty name comes from a doubled or a trailing separator: for "a/" the second round starts
    // at 2, the path's size, and "a/" is refused.
    if (name.empty() || name == "." || name == "..") {
      components.clear();
      return false;
    }
    components.emplace_back(name);
    if (end == path.size()) return true;
    start = end + 1;
  }
}

NameChoice ChooseName(const std::string& name, std::int32_t overwrite, int firstNumber,
                      std::int64_t incomingDate, const LookUp& look) {
  std::int64_t existingDate = -1;
  const platform::EntryKind existing = look(name, existingDate);
  if (existing == platform::EntryKind::Missing) return {NameVerdict::Write, name};
  switch (overwrite) {
    case 0:
      if (existing == platform::EntryKind::File) return {NameVerdict::Replace, name};
      return {NameVerdict::Skip, name, NotReplaceable(existing)};
    case 1:
      if (existing != platform::EntryKind::File) return {NameVerdict::Skip, name, NotReplaceable(existing)};
      if (existingDate < incomingDate) return {NameVerdict::Replace, name};
      return {NameVerdict::Skip, name, "the file there is as new or newer"};
    case 2: {
      // The extension runs from the last dot of the last component, unless that dot is
      // the component's first character or there is none.
      const std::size_t lastSeparator = name.find_last_of("\\/");
      const std::size_t componentStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
      const std::size_t dot = name.find_last_of('.');
      const bool hasExtension = dot != std::string::npos && dot > componentStart;
      const std::string stem = hasExtension ? name.substr(0, dot) : name;
      const std::string extension = hasExtension ? name.substr(dot) : std::string();
      for (int number = firstNumber; number <= MaxCopyNumber; ++number) {
        const std::string candidate = stem + " copy " + std::to_string(number) + extension;
        std::int64_t ignored = -1;
        if (look(candidate, ignored) == platform::EntryKind::Missing) return {NameVerdict::Write, candidate};
      }
      return {NameVerdict::Skip, name, "every copy number is taken"};
    }
    default:
      return {NameVerdict::Skip, name, "a file of that name is there"};
  }
}

}  // namespace tandrel::files
