// Files and disks with POSIX calls. The receiver's side never opens a name below the
// target folder except through openat() from the folder's descriptor with O_NOFOLLOW, so
// a link planted inside the folder cannot lead a write outside it.
#include "platform/posix/PosixFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>

namespace tandrel::platform::posix {

namespace {

// Lists, reads and writes files for a transfer, with each descriptor owned by an Fd so that early
// returns close it. On the reading side a tree is walked into lists of folders, files and entries
// passed over, and regular files are then opened one by one. On the writing side a target folder
// object walks down from its root descriptor and creates a locked temporary file beside the final
// name; Commit moves it into place, and the destructor removes it if that did not happen. File
// times travel as packed DOS dates in local time, with -1 for none.
constexpr int MaxScanDepth = 256;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The other object is left at -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, moving an Fd onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string Describe(int error) { return std::strerror(error); }

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> Names(int folderFd) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so it gets a copy and the caller's stays open.
  // The two share one read position: a second call on the same descriptor would start where the
  // first ended.
  const int copy = ::dup(folderFd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    // A folder that cannot be listed looks the same to the caller as an empty one.
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir() promises no order; sorting makes repeated scans of an unchanged tree agree.
  std::sort(names.begin(), names.end());
  return names;
}

void Scan(const std::string& folder, int depth, std::vector<std::string>& folders,
          std::vector<std::string>& files, std::vector<PassedOver>& passedOver) {
  // The starting folder has depth 0, so depth 256 is still read and 257 is passed over. This also
  // bounds the recursion.
  if (depth > MaxScanDepth) {
    passedOver.push_back({folder, "more than " + std::to_string(MaxScanDepth) + " folders deep"});
    return;
  }
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    passedOver.push_back({folder, "the folder cannot be read: " + Describe(errno)});
    // A subfolder that fails here is still in `folders`, because the level above listed it before
    // going down.
    return;
  }
  std::vector<std::string> subfolders;
  for (const std::string& name : Names(fd.Get())) {
    struct stat facts {};
    const std::string path = folder + "/" + name;
    if (::fstatat(fd.Get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
      passedOver.push_back({path, "cannot be examined: " + Describe(errno)});
      continue;
    }
    if (S_ISLNK(facts.st_mode)) {
      // A link to a file is sent as that file; a link to a folder is not followed, as
      // it may lead back up the tree.
      if (::fstatat(fd.Get(), name.c_str(), &facts, 0) != 0)
        passedOver.push_back({path, "a link that leads nowhere"});
      else if (S_ISREG(facts.st_mode))
        files.push_back(path);
      else if (S_ISDIR(facts.st_mode))
        passedOver.push_back({path, "a link to a folder"});
      else
        passedOver.push_back({path, "not a plain file"});
    } else if (S_ISDIR(facts.st_mode)) {
      subfolders.push_back(path);
    } else if (S_ISREG(facts.st_mode)) {
      files.push_back(path);
    } else {
      passedOver.push_back({path, "not a plain file"});
    }
  }
  // Parents come before their children: with b and c in the start folder and d inside b, the order
  // is b, c, b/d. The start folder itself is not listed.
  folders.insert(folders.end(), subfolders.begin(), subfolders.end());
  // This level's descriptor stays open while the levels below run, so a tree at the depth limit
  // holds 257 open at once.
  for (const std::string& subfolder : subfolders) Scan(subfolder, depth + 1, folders, files, passedOver);
}

class PosixReadableFile final : public ReadableFile {
 public:
  // The size is the one found at opening. Read goes by the file itself, so a file that shrinks or
  // grows meanwhile gives a different number of bytes.
  PosixReadableFile(Fd fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}
  std::int64_t Size() const override { return size_; }
  std::int64_t Date() override {
    struct stat facts {};
    if (::fstat(fd_.Get(), &facts) != 0) return -1;
    return DosDateFromTime(facts.st_mtim.tv_sec);
  }
  // Keeps reading until `out` is full, as one read() may return less than asked. A short count
  // means the end of the file or an error; the two are not told apart.
  std::size_t Read(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::read(fd_.Get(), out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

 private:
  Fd fd_;
  std::int64_t size_;
};

std::string UniquePartName() {
  // Unique within the process by the counter, across processes by the random start.
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  char name[64];
  // Process 1234 with the counter at 255 gives the prefix followed by 1234-00000000000000ff.
  std::snprintf(name, sizeof name, "%s%d-%016llx", PartFilePrefix, static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return name;
}

class PosixPartFile final : public PartFile {
 public:
  PosixPartFile(Fd folder, std::string partName, std::string finalName, Fd fd)
      : folder_(std::move(folder)), partName_(std::move(partName)), finalName_(std::move(finalName)),
        fd_(std::move(fd)) {}
  ~PosixPartFile() override { Discard(); }

  // write() may take only part of the bytes, so the rest is offered again. After false, some of
  // them may already be in the temporary file.
  bool Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

  // Can succeed once: the descriptor is closed on the way out, and a later call returns false at
  // the first check. A date or mode that cannot be set does not stop the file from being placed.
  bool Commit(std::int64_t dosDate, std::uint32_t attributes, bool replace) override {
    if (!fd_.Valid()) return false;
    if (const std::optional<std::time_t> time = TimeFromDosDate(dosDate)) {
      // The first entry is the access time, the second the modification time. They are set after
      // the last write, which would otherwise move the modification time to now.
      const timespec times[2] = {{0, UTIME_NOW}, {*time, 0}};
      ::futimens(fd_.Get(), times);
    }
    // 0xFFFFFFFF is what Attributes returns when it knows nothing; its low bit is set too, so it
    // must be ruled out first. Read-only takes the write bits from everybody: 0644 becomes 0444.
    if (attributes != 0xFFFFFFFFu && (attributes & 0x1u) != 0) {
      struct stat facts {};
      if (::fstat(fd_.Get(), &facts) == 0) ::fchmod(fd_.Get(), facts.st_mode & ~mode_t{0222});
    }
    bool placed = false;
    if (replace) {
      // The user's old file goes only for a new one that is really on the disk.
      placed = ::fsync(fd_.Get()) == 0 &&
               ::renameat(folder_.Get(), partName_.c_str(), folder_.Get(), finalName_.c_str()) == 0;
    } else {
      // If the name has been taken meanwhile, this fails with EEXIST and the commit fails; the
      // file already there is untouched.
      placed = ::renameat2(folder_.Get(), partName_.c_str(), folder_.Get(), finalName_.c_str(),
                           RENAME_NOREPLACE) == 0;
      if (!placed && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link never replaces either.
        placed = ::linkat(folder_.Get(), partName_.c_str(), folder_.Get(), finalName_.c_str(), 0) == 0;
        // Until this call the file has both names. Only the temporary one goes, the data stays
        // under the final name.
        if (placed) ::unlinkat(folder_.Get(), partName_.c_str(), 0);
      }
    }
    fd_.Reset();
    if (!placed) {
      ::unlinkat(folder_.Get(), partName_.c_str(), 0);
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  // Runs from the destructor. The flag is set at the end as well, so that a second call does
  // nothing.
  void Discard() {
    if (committed_) return;
    fd_.Reset();
    if (folder_.Valid()) ::unlinkat(folder_.Get(), partName_.c_str(), 0);
    committed_ = true;
  }

  Fd folder_;
  std::string partName_;
  std::string finalName_;
  Fd fd_;
  bool committed_ = false;
};

class PosixTargetFolder final : public TargetFolder {
 public:
  explicit PosixTargetFolder(Fd root) : root_(std::move(root)) {}

  bool MakeFolders(const std::vector<std::string>& components) override {
    // A copy, because `current` is closed and replaced at each step while root_ must stay open for
    // later calls.
    Fd current(::dup(root_.Get()));
    for (const std::string& name : components) {
      Fd next = OpenFolder(current.Get(), name);
      if (!next.Valid() && errno == ENOENT) {
        // EEXIST means that somebody else made the entry since the look above. It is then opened
        // like any other, and a link or a plain file in that place fails there. Folders made
        // before a failure stay.
        if (::mkdirat(current.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return false;
        next = OpenFolder(current.Get(), name);
      }
      if (!next.Valid()) return false;
      current = std::move(next);
    }
    return true;
  }

  EntryKind Look(const std::vector<std::string>& components, std::int64_t& date) override {
    date = -1;
    // No components means the target folder itself, which is not a file.
    if (components.empty()) return EntryKind::Other;
    Fd folder = Parent(components);
    // Any folder on the way that cannot be opened, whether absent or not a folder, counts as
    // Missing.
    if (!folder.Valid()) return EntryKind::Missing;
    struct stat facts {};
    if (::fstatat(folder.Get(), components.back().c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    if (!S_ISREG(facts.st_mode)) return EntryKind::Other;
    date = DosDateFromTime(facts.st_mtim.tv_sec);
    return (facts.st_mode & S_IWUSR) != 0 ? EntryKind::File : EntryKind::ReadOnlyFile;
  }

  std::int64_t FreeSpace(const std::vector<std::string>& components) override {
    Fd folder = Parent(components);
    struct statvfs facts {};
    if (!folder.Valid() || ::fstatvfs(folder.Get(), &facts) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000000 blocks of
    // 4096 give 4096000000 bytes. The cast comes first so that the product is computed in 64 bits.
    const unsigned long long bytes = static_cast<unsigned long long>(facts.f_bavail) * facts.f_frsize;
    constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(bytes, most));
  }

  std::unique_ptr<PartFile> CreatePart(const std::vector<std::string>& components, std::string& error) override {
    if (components.empty()) {
      error = "no name";
      return nullptr;
    }
    // Checked now because the temporary name is short: the file would be created and filled, and
    // the long name would fail only in Commit.
    if (components.back().size() > NAME_MAX) {
      error = Describe(ENAMETOOLONG);
      return nullptr;
    }
    Fd folder = Parent(components);
    if (!folder.Valid()) {
      error = "its folder is missing or is not a plain folder: " + Describe(errno);
      return nullptr;
    }
    RemoveLeftovers(folder.Get());
    const std::string partName = UniquePartName();
    // O_EXCL makes the call fail if the name exists in any form, a link included. The process's
    // umask narrows the 0666.
    Fd fd(::openat(folder.Get(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.Valid()) {
      error = Describe(errno);
      return nullptr;
    }
    // Held until the file is placed or dropped, and by nobody once its writer is gone: a
    // temporary file that can be locked is a leftover.
    ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    return std::make_unique<PosixPartFile>(std::move(folder), partName, components.back(), std::move(fd));
  }

 private:
  // On failure the Fd is invalid and errno holds the reason; MakeFolders relies on that to tell an
  // absent folder from other failures.
  static Fd OpenFolder(int at, const std::string& name) {
    return Fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // The folder holding the last component, reached without following links.
  Fd Parent(const std::vector<std::string>& components) const {
    // For a, b, c.txt this opens a, then b, and returns b. With one component or none the result
    // is a copy of the root. Writing index + 1 keeps an empty list from wrapping below zero.
    Fd current(::dup(root_.Get()));
    for (std::size_t index = 0; index + 1 < components.size() && current.Valid(); ++index)
      current = OpenFolder(current.Get(), components[index]);
    return current;
  }

  // Removes the temporary files of receives that ended without placing them (a crash, a
  // power cut). One that another receive (of this or another program) is writing right
  // now holds its lock and stays.
  void RemoveLeftovers(int folder) {
    struct stat facts {};
    if (::fstat(folder, &facts) != 0) return;
    // Known by device and inode, not by path, and cleared once per target object, so that a
    // transfer of many files into one folder does not list it again for each.
    if (!cleaned_.insert({facts.st_dev, facts.st_ino}).second) return;
    const std::size_t prefix = std::strlen(PartFilePrefix);
    for (const std::string& name : Names(folder)) {
      if (name.compare(0, prefix, PartFilePrefix) != 0) continue;
      struct stat entry {};
      if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) continue;
      // Non-blocking in case the name has become a pipe since the check. Read access is enough to
      // take the lock.
      Fd leftover(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!leftover.Valid()) continue;
      // The lock belongs to the opening, not to the process, so a part file being written by this
      // same program also refuses a second lock and is kept.
      if (::flock(leftover.Get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(folder, name.c_str(), 0);
    }
  }

  Fd root_;
  std::set<std::pair<dev_t, ino_t>> cleaned_;  // folders already cleared of leftovers
};

}  // namespace

std::int64_t DosDateFromTime(std::time_t time) {
  std::tm local {};
  if (::localtime_r(&time, &local) == nullptr) return -1;
  const int year = local.tm_year + 1900;
  // The year has seven bits counted from 1980, so 1980 + 127 = 2107 is the last one that fits.
  if (year < 1980 || year > 2107) return -1;
  // For 15 March 2024, 44 << 9 | 3 << 5 | 15 gives 0x586F. The time 14:30:20 gives 14 << 11 | 30
  // << 5 | 10, or 0x73CA, and together they are 0x586F73CA. Seconds are stored halved, so odd ones
  // lose one, and a leap second counts as 59.
  const std::uint32_t date = static_cast<std::uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const std::uint32_t clock =
      static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | std::min(local.tm_sec, 59) / 2);
  // From 2044 on the top bit is set and the result is negative. Only -1 itself means no date; it
  // would need month 15, so no real date gives it.
  return static_cast<std::int32_t>(date << 16 | clock);
}

std::optional<std::time_t> TimeFromDosDate(std::int64_t dosDate) {
  // Keeps the low 32 bits, so the negative and the positive form of one date give the same result.
  const auto value = static_cast<std::uint32_t>(dosDate);
  if (dosDate == -1) return std::nullopt;
  std::tm local {};
  // tm_year counts from 1900: a stored 44 becomes 124, the year 2024.
  local.tm_year = static_cast<int>(value >> 25) + 80;
  local.tm_mon = static_cast<int>((value >> 21) & 0xF) - 1;
  local.tm_mday = static_cast<int>((value >> 16) & 0x1F);
  local.tm_hour = static_cast<int>((value >> 11) & 0x1F);
  local.tm_min = static_cast<int>((value >> 5) & 0x3F);
  local.tm_sec = static_cast<int>(value & 0x1F) * 2;
  // A stored month of 0 becomes -1 and is refused, as are 30 half-seconds, which make 60. A day
  // too high for its month passes, and mktime() carries it over: 31 April becomes 1 May.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_hour > 23 || local.tm_min > 59 ||
      local.tm_sec > 59)
    return std::nullopt;
  // Lets mktime() work out whether summer time applied on that date.
  local.tm_isdst = -1;
  const std::time_t time = std::mktime(&local);
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  return time;
}

bool PosixFileStore::IsFolder(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

void PosixFileStore::ListTree(const std::string& folder, std::vector<std::string>& folders,
                              std::vector<std::string>& files, std::vector<PassedOver>& passedOver) {
  // Trailing slashes go so that paths read /a/b and not /a//b; a lone / is kept.
  std::string start = folder;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  Scan(start, 0, folders, files, passedOver);
}

// Links are followed, so a link to a file gives the size of that file. Folders, devices and pipes
// give -1.
std::int64_t PosixFileStore::FileSize(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return -1;
  return static_cast<std::int64_t>(facts.st_size);
}

std::unique_ptr<ReadableFile> PosixFileStore::OpenRead(const std::string& path) {
  // Non-blocking, so that a named pipe dropped by mistake cannot hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat facts {};
  // The type is checked on the opened descriptor, so it holds for the very file that will be read.
  if (!fd.Valid() || ::fstat(fd.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return nullptr;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixReadableFile>(std::move(fd), static_cast<std::int64_t>(facts.st_size));
}

// A regular file named .notes that its owner may not write gives 0x1 | 0x2 | 0x20 = 0x23. A path
// that ends in a slash has an empty name here and is not marked hidden.
std::uint32_t PosixFileStore::Attributes(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return 0xFFFFFFFFu;
  std::uint32_t attributes = 0;
  if ((facts.st_mode & S_IWUSR) == 0) attributes |= 0x1;  // read-only
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty() && name[0] == '.') attributes |= 0x2;  // hidden
  if (S_ISREG(facts.st_mode)) attributes |= 0x20;          // archive: an ordinary file
  return attributes;
}

std::unique_ptr<TargetFolder> PosixFileStore::OpenTarget(const std::string& folder) {
  // The target folder itself may be reached through a link; the ban on links starts with the names
  // below it.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return nullptr;
  return std::make_unique<PosixTargetFolder>(std::move(root));
}

}  // namespace tandrel::platform::posix
