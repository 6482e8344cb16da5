// The autostart entry on disk.
#include "app/Autostart.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tandrel::app {

namespace {

// Creates, reads and removes the desktop entry that starts the program at login. Enable writes
// EntryText, whose command comes from ExecCommand, to the path from EntryPath; Enabled reads that
// same path back and Disable deletes it. The file itself is the only record of the state, so the
// calls need no particular order.
constexpr const char* EntryFolder = "autostart";
constexpr const char* EntryName = "tandrel.desktop";

// A character not listed here, such as a space or %, makes ExecCommand quote the whole path.
bool PlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
}

// Blank text gives an empty string. Dropping \r lets a line that ends in CR LF still match in
// Enabled.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

Autostart::Autostart(std::string configHome, std::string program)
    : configHome_(std::move(configHome)), program_(std::move(program)) {}

std::string Autostart::EntryPath() const {
  return (std::filesystem::path(configHome_) / EntryFolder / EntryName).string();
}

std::string Autostart::ExecCommand(const std::string& program) {
  bool plain = !program.empty();
  for (char c : program) plain = plain && PlainCharacter(c);
  if (plain) return program;
  // Quoted argument rules first ("`$\ take a backslash inside quotes), then the string
  // rules of the file itself double every backslash; a literal % is written %%.
  std::string quoted = "\"";
  // The path /opt/a b only gains the surrounding quotes. In /opt/a$b the $ gets two backslashes
  // before it, and a backslash in the path comes out as four.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  return quoted + "\"";
}

std::string Autostart::EntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tandrel\n"
         "Comment=One mouse and one keyboard for two computers\n"
         "Exec=" + ExecCommand(program) + " --hidden\n"
         "Icon=tandrel\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::Enabled() const {
  std::ifstream entry(EntryPath());
  if (!entry) return false;
  for (std::string line; std::getline(entry, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

bool Autostart::Enable(std::string& error) const {
  const std::filesystem::path path = EntryPath();
  std::error_code failure;
  std::filesystem::create_directories(path.parent_path(), failure);
  if (failure) {
    error = path.parent_path().string() + ": " + failure.message();
    return false;
  }
  // Written beside the entry and renamed over it, so a desktop reading the folder at
  // that moment sees the old entry or the new one, never half of one.
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << EntryText(program_);
    // Closing flushes the buffer, so a full disk shows in the stream's state before the rename can
    // put a cut-off file in place.
    out.close();
    if (!out) {
      std::filesystem::remove(part, failure);
      error = part.string() + ": cannot be written";
      return false;
    }
  }
  std::filesystem::rename(part, path, failure);
  if (failure) {
    // The message is built first, because the remove below overwrites failure.
    error = path.string() + ": " + failure.message();
    std::filesystem::remove(part, failure);
    return false;
  }
  return true;
}

bool Autostart::Disable(std::string& error) const {
  std::error_code failure;
  // A missing file is told by the return value alone and leaves failure clear, so disabling twice
  // succeeds.
  std::filesystem::remove(EntryPath(), failure);
  if (failure) {
    error = EntryPath() + ": " + failure.message();
    return false;
  }
  return true;
}

}  // namespace tandrel::app
