// Parsing and writing the lines of the settings file, and reading and replacing the file
// itself with every system call checked.
#include "app/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/FileDescriptor.h"

namespace tandrel::app {

namespace {

constexpr std::string_view DwordType = "dword";
constexpr std::string_view TextType = "sz";
constexpr std::string_view BinaryType = "binary";

// ReplaceSettingsFile's temporary files: the file's name, this, and mkostemp's six
// letters and digits.
constexpr std::string_view TemporaryInfix = ".tmp";
constexpr std::size_t TemporaryUniqueLength = 6;

// A settings file is a few kilobytes; anything this large is not one.
constexpr off_t LargestReadableFile = 1 << 20;

// The names SetAsideSettingsFile gives a file it keeps: the file's name, this, and from the
// second on a number.
constexpr std::string_view SetAsideSuffix = ".unreadable";
constexpr int MostSetAsideCopies = 100;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// mkostemp's alphabet, whatever the locale says.
bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Makes the rename itself survive a crash; a failure here cannot undo the rename, so it
// is not reported.
void SyncFolder(const std::filesystem::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

}  // namespace

SettingsValues SettingsValues::Parse(std::string_view text) {
  SettingsValues values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view whole = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A file edited with Windows line ends still reads; no stored text can end in '\r'.
    // The line carried into a new file keeps its '\r': a line written back unread must
    // stay as it stood, at every save.
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view typed = line.substr(equals + 1);
    const std::size_t colon = typed.find(':');
    Entry entry;
    entry.line = std::string(whole);
    // Without a type the value exists but fits no read, like a value of an unknown type.
    if (colon != std::string_view::npos) {
      entry.type = std::string(typed.substr(0, colon));
      entry.value = std::string(typed.substr(colon + 1));
    }
    values.entries_.emplace(std::string(name), std::move(entry));  // the first one stays
  }
  return values;
}

bool SettingsValues::Has(std::string_view name) const {
  return entries_.find(name) != entries_.end();
}

SettingsValues::Type SettingsValues::TypeOf(std::string_view name) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return Type::Missing;
  const std::string& type = found->second.type;
  if (type == DwordType) return Type::Dword;
  if (type == TextType) return Type::Text;
  if (type == BinaryType) return Type::Binary;
  return Type::Other;
}

const SettingsValues::Entry* SettingsValues::Find(std::string_view name,
                                                  std::string_view type) const {
  const auto found = entries_.find(name);
  if (found == entries_.end() || found->second.type != type) return nullptr;
  return &found->second;
}

std::optional<std::int32_t> SettingsValues::ReadDword(std::string_view name) const {
  const Entry* entry = Find(name, DwordType);
  if (entry == nullptr) return std::nullopt;
  const std::string& text = entry->value;
  std::int32_t value = 0;
  // from_chars takes an optional minus and digits only: no plus, no spaces, no base prefix.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> SettingsValues::ReadText(std::string_view name) const {
  const Entry* entry = Find(name, TextType);
  if (entry == nullptr) return std::nullopt;
  return entry->value;
}

std::optional<std::vector<std::uint8_t>> SettingsValues::ReadBinary(std::string_view name) const {
  const Entry* entry = Find(name, BinaryType);
  if (entry == nullptr || entry->value.size() % 2 != 0) return std::nullopt;
  const std::string& text = entry->value;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t index = 0; index < text.size(); index += 2) {
    const int high = HexDigit(text[index]);
    const int low = HexDigit(text[index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<std::string> SettingsValues::Line(std::string_view name) const {
  const auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second.line;
}

void SettingsWriter::WriteDword(std::string_view name, std::int32_t value) {
  WriteLine(std::string(name) + "=" + std::string(DwordType) + ":" + std::to_string(value));
}

void SettingsWriter::WriteText(std::string_view name, std::string_view value) {
  const std::string_view kept = value.substr(0, value.find_first_of(std::string_view("\n\r\0", 3)));
  WriteLine(std::string(name) + "=" + std::string(TextType) + ":" + std::string(kept));
}

void SettingsWriter::WriteBinary(std::string_view name, std::span<const std::uint8_t> bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string line = std::string(name) + "=" + std::string(BinaryType) + ":";
  line.reserve(line.size() + 2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    line.push_back(Digits[byte >> 4]);
    line.push_back(Digits[byte & 0x0F]);
  }
  WriteLine(line);
}

void SettingsWriter::WriteLine(std::string_view line) {
  contents_.append(line);
  contents_.push_back('\n');
}

FileReadResult ReadSettingsFile(const std::string& path) {
  FileReadResult result;
  // Non-blocking so that a FIFO put in the file's place cannot hang the start.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    result.outcome = errno == ENOENT ? FileReadOutcome::Missing : FileReadOutcome::Unreadable;
    return result;
  }
  result.outcome = FileReadOutcome::Unreadable;
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > LargestReadableFile) {
    return result;
  }
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (count == 0) break;
    contents.append(buffer, static_cast<std::size_t>(count));
    if (contents.size() > static_cast<std::size_t>(LargestReadableFile)) return result;
  }
  result.outcome = FileReadOutcome::Read;
  result.contents = std::move(contents);
  return result;
}

SetAsideResult SetAsideSettingsFile(const std::string& path) {
  SetAsideResult result;
  for (int copy = 1; copy <= MostSetAsideCopies; ++copy) {
    const std::string name =
        path + std::string(SetAsideSuffix) + (copy == 1 ? std::string() : "." + std::to_string(copy));
    int error = 0;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without a rename that refuses to replace: look first. Nothing else
      // writes into the settings folder, so the name stays free in between.
      struct stat taken {};
      if (::lstat(name.c_str(), &taken) == 0) continue;
      error = std::rename(path.c_str(), name.c_str()) == 0 ? 0 : errno;
    }
    if (error == EEXIST || error == ENOTEMPTY) continue;  // an earlier one is kept there
    if (error == 0) {
      result.done = true;
      result.keptAs = name;
    } else if (error == ENOENT) {
      result.done = true;  // gone meanwhile: nothing left to keep
    } else {
      result.error = error;
    }
    return result;
  }
  result.error = EEXIST;
  return result;
}

bool ReplaceSettingsFile(const std::string& path, std::string_view contents) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ignored;  // a folder that cannot be made shows as a failure just below
  std::filesystem::create_directories(folder, ignored);

  std::string temporary = path + std::string(TemporaryInfix) + std::string(TemporaryUniqueLength, 'X');
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (file.Get() < 0) return false;

  bool ok = WriteAll(file.Get(), contents) && ::fsync(file.Get()) == 0;
  ok = file.Close() && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

void RemoveLeftoverTemporaryFiles(const std::string& path) {
  const std::filesystem::path file(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = file.filename().string() + std::string(TemporaryInfix);
  const auto isLeftover = [&](const std::string& name) {
    if (name.size() != prefix.size() + TemporaryUniqueLength || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       IsLetterOrDigit);
  };

  // Collected first, so that no removal happens while the folder is being listed.
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (isLeftover(entry->path().filename().string()) &&
        entry->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      leftovers.push_back(entry->path());
    }
  }
  for (const std::filesystem::path& leftover : leftovers) ::unlink(leftover.c_str());
}

}  // namespace tandrel::app
