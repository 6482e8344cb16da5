// Reading and writing the kept restore token.
#include "platform/linux/wayland/RestoreToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tandrel::platform::wayland {

namespace {
// Keeps one token as a single line in a file, with the same Printable test applied on loading and
// saving. Saving goes through a ".part" file that takes the real name only once it is fully
// written, so a failed save leaves the earlier token in place.
constexpr std::size_t MaxTokenBytes = 512;

bool Printable(const std::string& token) {
  if (token.empty() || token.size() > MaxTokenBytes) return false;
  for (const char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

std::string PathIn(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + RestoreTokenFileName;
}
}  // namespace

std::string LoadRestoreToken(const std::string& folder) {
  const int fd = open(PathIn(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  // Two bytes of room beyond the limit, for a line ending: 512 characters plus "\r\n" fit, while
  // 600 printable characters fill all 514 bytes and fail the length test.
  std::string text(MaxTokenBytes + 2, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Printable(text) ? text : std::string();
}

bool SaveRestoreToken(const std::string& folder, const std::string& token) {
  const std::string path = PathIn(folder);
  if (token.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  if (!Printable(token)) return false;
  const std::string part = path + ".part";
  // A leftover from an interrupted save would make O_EXCL fail.
  unlink(part.c_str());
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  std::size_t written = 0;
  bool ok = true;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The call stands before "&& ok" so that it runs even after a failed write; likewise close
  // below, which therefore never leaks the descriptor.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(part.c_str(), path.c_str()) == 0;
  if (!ok) unlink(part.c_str());
  return ok;
}

}  // namespace tandrel::platform::wayland
