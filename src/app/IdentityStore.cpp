// Reading, checking and making the identity file, with every system call checked and the
// secret wiped from every buffer that held it.
#include "app/IdentityStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/FileDescriptor.h"
#include "app/SettingsFile.h"

namespace tandrel::app {

namespace {

constexpr std::string_view Header = "tandrel-identity 1 ";
constexpr std::size_t SecretSize = 32;
constexpr std::size_t LineSize = Header.size() + 2 * SecretSize + 1;
// Far more than the one line: anything larger is not an identity file and is not read.
constexpr off_t LargestIdentityFile = 4096;
// The temporary name: the file's name, ".tmp" and six letters or digits, the pattern
// RemoveLeftoverTemporaryFiles removes after an interrupted start.
constexpr std::string_view TemporaryInfix = ".tmp";
constexpr int TemporaryTries = 16;

std::string Reason(int error) { return std::strerror(error); }

// A buffer that may hold the secret, wiped when it goes.
class WipedText {
 public:
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
  std::string text;
};

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The secret of a file's contents: exactly the one line, nothing before or after it.
std::optional<std::array<std::uint8_t, SecretSize>> ParseIdentity(std::string_view contents) {
  if (contents.size() != LineSize || !contents.starts_with(Header) || contents.back() != '\n')
    return std::nullopt;
  const std::string_view hex = contents.substr(Header.size(), 2 * SecretSize);
  std::array<std::uint8_t, SecretSize> secret{};
  for (std::size_t index = 0; index < SecretSize; ++index) {
    const int high = LowerHexDigit(hex[2 * index]);
    const int low = LowerHexDigit(hex[2 * index + 1]);
    if (high < 0 || low < 0) {
      sodium_memzero(secret.data(), secret.size());
      return std::nullopt;
    }
    secret[index] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return secret;
}

enum class ReadOutcome { Read, Missing, Unreadable };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string why;  // for Unreadable: what is wrong, as the log says it
};

// Whether a file others could read was narrowed to its owner: -1 when it did not need it,
// 0 when done, else the errno of the failure.
constexpr int NotNarrowed = -1;

// Reads the file at path into `contents`. A file that others may read is narrowed to its
// owner first, and `narrowed` says how that went.
ReadResult ReadIdentityFile(const std::string& path, WipedText& contents, int& narrowed) {
  ReadResult result;
  // Not through a link (a link put in its place is kept aside like any other stranger);
  // non-blocking, so that a FIFO cannot hang the start.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    // Nothing there, not even the folder: made afresh (where the path cannot hold a
    // folder, making it says why).
    if (errno == ENOENT || errno == ENOTDIR) return result;
    result.outcome = ReadOutcome::Unreadable;
    result.why = Reason(errno);
    return result;
  }
  result.outcome = ReadOutcome::Unreadable;
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) {
    result.why = Reason(errno);
    return result;
  }
  if (!S_ISREG(status.st_mode)) {
    result.why = "it is not a file";
    return result;
  }
  if (status.st_size > LargestIdentityFile) {
    result.why = "it is far too large";
    return result;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    narrowed = ::fchmod(file.Get(), S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
  }
  contents.text.reserve(static_cast<std::size_t>(LargestIdentityFile) + 1);
  char buffer[512];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      sodium_memzero(buffer, sizeof buffer);
      result.why = Reason(errno);
      return result;
    }
    if (count == 0) break;
    contents.text.append(buffer, static_cast<std::size_t>(count));
    if (contents.text.size() > static_cast<std::size_t>(LargestIdentityFile)) break;
  }
  sodium_memzero(buffer, sizeof buffer);
  result.outcome = ReadOutcome::Read;
  return result;
}

// Creates a new temporary file beside path, readable and writable by its owner only from
// the moment it exists (the mode is given to the creating call; a umask can only narrow it).
int CreateTemporary(const std::string& path, std::string& temporary) {
  static constexpr char Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int attempt = 0; attempt < TemporaryTries; ++attempt) {
    temporary = path + std::string(TemporaryInfix);
    for (int letter = 0; letter < 6; ++letter)
      temporary.push_back(Alphabet[randombytes_uniform(sizeof Alphabet - 1)]);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Puts the temporary file at path unless something is there already. 0, or the errno.
int RenameWithoutReplacing(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that rename: a hard link refuses to replace too.
  if (::link(temporary.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

void SyncFolder(const std::filesystem::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

enum class MakeOutcome { Made, Taken, Failed };

// Writes a new identity to path. Taken: another start made the file meanwhile (it is
// then read instead). On failure `why` holds the reason; no temporary file remains.
MakeOutcome MakeIdentity(const std::string& path, std::array<std::uint8_t, SecretSize>& secret,
                         std::string& why) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    why = made.message();
    return MakeOutcome::Failed;
  }
  randombytes_buf(secret.data(), secret.size());

  WipedText line;
  line.text.reserve(LineSize);
  line.text.append(Header);
  static constexpr char Digits[] = "0123456789abcdef";
  for (const std::uint8_t byte : secret) {
    line.text.push_back(Digits[byte >> 4]);
    line.text.push_back(Digits[byte & 0x0F]);
  }
  line.text.push_back('\n');

  std::string temporary;
  FileDescriptor file(CreateTemporary(path, temporary));
  if (file.Get() < 0) {
    why = Reason(errno);
    return MakeOutcome::Failed;
  }
  int error = 0;
  if (!WriteAll(file.Get(), line.text) || ::fsync(file.Get()) != 0) error = errno;
  if (!file.Close() && error == 0) error = errno;
  if (error == 0) error = RenameWithoutReplacing(temporary, path);
  if (error != 0) {
    ::unlink(temporary.c_str());
    if (error == EEXIST) return MakeOutcome::Taken;
    why = Reason(error);
    return MakeOutcome::Failed;
  }
  SyncFolder(folder);
  return MakeOutcome::Made;
}

}  // namespace

IdentityLoad LoadOrMakeIdentity(const std::string& folder) {
  IdentityLoad load;
  const std::string path = (std::filesystem::path(folder) / IdentityFileName).string();
  const auto withoutIdentity = [&load](const std::string& line) {
    load.logLines.push_back(line + ": this run has no identity and connects without encryption");
    return load;
  };
  if (sodium_init() < 0) return withoutIdentity("The system's random source cannot be used");
  RemoveLeftoverTemporaryFiles(path);

  // Twice at most: a file another start made while this one was making its own is read.
  for (int pass = 0; pass < 2; ++pass) {
    WipedText contents;
    int narrowed = NotNarrowed;
    const ReadResult read = ReadIdentityFile(path, contents, narrowed);
    if (narrowed == 0) {
      load.logLines.push_back("The identity file " + path +
                              " could be read by other users: it is now readable by its owner only");
    } else if (narrowed != NotNarrowed) {
      load.logLines.push_back("The identity file " + path + " can be read by other users and cannot be " +
                              "limited to its owner (" + Reason(narrowed) + ")");
    }
    if (read.outcome == ReadOutcome::Read) {
      if (const auto secret = ParseIdentity(contents.text)) {
        load.secret = *secret;
        load.have = true;
        return load;
      }
    }
    if (read.outcome != ReadOutcome::Missing) {
      // Never replaced: whatever it is, it is kept.
      const std::string shown =
          "The identity file " + path + (read.outcome == ReadOutcome::Read
                                             ? std::string(" does not hold an identity")
                                             : " cannot be read (" + read.why + ")");
      const SetAsideResult aside = SetAsideSettingsFile(path);
      if (!aside.done) return withoutIdentity(shown + " and cannot be moved aside (" + Reason(aside.error) + ")");
      if (!aside.keptAs.empty()) {
        load.logLines.push_back(shown + ": kept as " + aside.keptAs +
                                ". This computer has a new identity: the computers it was paired "
                                "with ask their users again");
      }
    }
    std::string why;
    switch (MakeIdentity(path, load.secret, why)) {
      case MakeOutcome::Made:
        load.have = true;
        return load;
      case MakeOutcome::Failed:
        sodium_memzero(load.secret.data(), load.secret.size());
        return withoutIdentity("This computer's identity cannot be stored in " + folder + " (" + why + ")");
      case MakeOutcome::Taken:
        sodium_memzero(load.secret.data(), load.secret.size());
        break;
    }
  }
  return withoutIdentity("The identity file " + path + " keeps changing");
}

}  // namespace tandrel::app
