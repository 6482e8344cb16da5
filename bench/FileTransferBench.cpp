// File transfer between two programs on two virtual X displays over loopback: one large
// file and a tree of many small files, copied on the server and received on the client,
// in MiB/s and files/s; beside `cp -r` of the same data on the same disk and a plain TCP
// pipe of the same bytes between two processes (written without and with an fsync of each
// file, as the receiver does before it renames a file into place); and the latency of
// pointer moves forwarded while the large file travels, beside the latency right after and
// while a plain TCP pipe moves the same file (the load of such a copy alone).
//
// The programs are measured twice: on ENet's ChannelFile (the data link cannot start: this
// bench holds its TCP port) and on the TCP data link.
//
// The transfer starts as a user starts it: the file list is copied on the server (xclip),
// the pointer crosses, and the client's user types the target folder into the folder
// dialog. The time runs from the dialog's closing to the progress window's closing.
//
// Usage: bench_FileTransfer [--mib N] [--folders F] [--files K] [--dir D]
//   N MiB in the large file (1024), F folders (100) of K files (100) of 4 KiB. All data
//   lives in a temporary folder under D (the system's temporary folder) and is deleted at
//   the end. The source data is in the page cache for every copy alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "e2e/Harness.h"
#include "support/FreePort.h"

using namespace tandrel::e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Width = 1024, Height = 768;
constexpr std::size_t Block = 8u << 20;
constexpr std::size_t SmallFile = 4096;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// A folder of this run's data, deleted with everything in it at the end.
struct Scratch {
  explicit Scratch(const std::string& under) {
    std::string pattern = (fs::path(under) / "tandrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

bool WriteFile(const fs::path& path, std::size_t size, std::uint64_t seed) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<std::uint64_t> block(std::min(size, Block) / 8 + 1);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t done = 0; done < size;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    const std::size_t n = std::min(size - done, block.size() * 8);
    if (std::fwrite(block.data(), 1, n, out) != n) break;
    done += n;
  }
  return std::fclose(out) == 0;
}

// The files below `root`, relative, with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> ListFiles(const fs::path& root) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.emplace_back(fs::relative(entry.path(), root.parent_path()).string(), entry.file_size());
  return files;
}

bool ReadExactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}
bool WriteAll(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The bytes of `root` (a file or a folder) from one process to another over a loopback TCP
// connection, each file as its relative path, its size and its bytes, written below
// `target`. Seconds from the start of the sending process to the last file closed.
double TcpPipe(const fs::path& root, const fs::path& target, bool fsyncEach) {
  const auto files = fs::is_directory(root) ? ListFiles(root)
                                            : decltype(ListFiles(root)){{root.filename().string(), fs::file_size(root)}};
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    std::vector<char> buffer(Block);
    for (const auto& [name, size] : files) {
      const std::uint32_t nameLength = static_cast<std::uint32_t>(name.size());
      const std::uint64_t fileSize = size;
      if (!WriteAll(out, &nameLength, 4) || !WriteAll(out, name.data(), name.size()) || !WriteAll(out, &fileSize, 8))
        ::_exit(1);
      const int in = ::open((root.parent_path() / name).c_str(), O_RDONLY);
      for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) ::_exit(1);
      ::close(in);
    }
    ::close(out);
    ::_exit(0);
  }
  const int in = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer(Block);
  fs::path lastFolder;
  for (std::uint32_t nameLength = 0; ReadExactly(in, &nameLength, 4);) {
    std::string name(nameLength, '\0');
    std::uint64_t size = 0;
    if (!ReadExactly(in, name.data(), nameLength) || !ReadExactly(in, &size, 8)) break;
    const fs::path path = target / name;
    if (path.parent_path() != lastFolder) fs::create_directories(lastFolder = path.parent_path());
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (!ReadExactly(in, buffer.data(), n) || !WriteAll(out, buffer.data(), n)) break;
      left -= n;
    }
    if (fsyncEach) ::fsync(out);
    ::close(out);
  }
  const double seconds = Seconds(Clock::now() - start);
  ::close(in);
  ::close(listener);
  int status = 0;
  ::waitpid(child, &status, 0);
  return seconds;
}

double Copy(const fs::path& from, const fs::path& to) {
  const auto start = Clock::now();
  const std::string command = "cp -r '" + from.string() + "' '" + to.string() + "'";
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(Clock::now() - start);
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  const std::string command = "diff -rq '" + a.string() + "' '" + b.string() + "' >/dev/null";
  return std::system(command.c_str()) == 0;
}

bool ProgressShown(VirtualDisplay& display) {
  return !display.FindShownWindows("Please wait for file copy to finish").empty();
}

struct Latency {
  std::vector<double> ms;
  int lost = 0;
};

// One move on the server, waited for on the client: its latency, or nothing when lost.
std::optional<double> OneMove(VirtualDisplay& server, RawWatcher& watch, int& direction) {
  watch.Drain();
  const auto sent = Clock::now();
  MoveBy(server, direction, 0);
  direction = -direction;
  if (!watch.WaitFor([](const RawWatcher::Event& e) { return e.type == XI_RawMotion; }, 200ms)) return std::nullopt;
  return Ms(Clock::now() - sent);
}

// A server and its client on its right, as the end-to-end tests start them; with
// `channelFileOnly` the TCP port of the data link is taken before the server starts, so
// the file data goes on ChannelFile.
struct Pair : TwoComputers {
  int portHolder = -1;

  ~Pair() {
    if (portHolder >= 0) ::close(portHolder);
  }

  bool Start(bool channelFileOnly) {
    if (!serverDisplay.Ready() || !clientDisplay.Ready()) return false;
    for (VirtualDisplay* display : {&serverDisplay, &clientDisplay}) {
      XChangePointerControl(display->X(), True, True, 1, 1, 0);
      XSync(display->X(), False);
    }
    SeedSettings(serverFolder.path, 1111, {2222});
    SeedSettings(clientFolder.path, 2222);
    const std::uint16_t port = tandrel::testing::FreePort();
    if (channelFileOnly) {
      portHolder = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening, not shared
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      if (::bind(portHolder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    }
    server = std::make_unique<Program>(serverDisplay, serverFolder.path,
                                       std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    if (!server->WaitForLine("Accepting connections")) return false;
    client = std::make_unique<Program>(clientDisplay, clientFolder.path,
                                       std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    if (!client->WaitForText("Handshake with: ") || !server->WaitForText("UDP Connection accepted from: ")) return false;
    const bool link = client->WaitForText("TCP connected to server", 3s);
    return link != channelFileOnly;
  }
};

struct Transfer {
  double seconds = -1;
  bool same = false;
  Latency during;
};

// Moves at 200 Hz (the pointer on the client) for as long as `work` runs on a thread.
Latency MovesWhile(Pair& pair, const std::function<void()>& work) {
  Latency result;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    work();
    done = true;
  });
  RawWatcher watch(pair.clientDisplay.Name());
  int direction = 1;
  while (!done) {
    const auto at = Clock::now();
    if (const auto ms = OneMove(pair.serverDisplay, watch, direction))
      result.ms.push_back(*ms);
    else
      ++result.lost;
    std::this_thread::sleep_until(at + 5ms);
  }
  worker.join();
  return result;
}

// The user of the server copies `item`, crosses, and the client's user takes it into
// `target`. With `moves`, the server's mouse moves at 200 Hz until the transfer ends.
Transfer Send(Pair& pair, const fs::path& item, const fs::path& target, bool moves) {
  Transfer result;
  if (!CopyWithXclip(pair.serverDisplay, "text/uri-list", FileUri(item.string()) + "\r\n")) return result;
  MoveTo(pair.serverDisplay, Width / 2, Height / 2);
  std::this_thread::sleep_for(200ms);
  MoveTo(pair.serverDisplay, Width - 1, Height / 2);
  if (!WaitFor([&] { return OverlayShown(pair.serverDisplay); }, 5s) ||
      !WaitUntilForwarding(pair.serverDisplay, pair.clientDisplay)) {
    std::fprintf(stderr, "no hand-over\n");
    return result;
  }
  fs::create_directories(target);
  const std::string title = "Select Target Directory for: " + item.filename().string() + "  ...";
  if (!ChooseFolder(pair.clientDisplay, title, target.string())) {
    std::fprintf(stderr, "no folder dialog \"%s\"\n", title.c_str());
    return result;
  }
  const auto start = Clock::now();
  const auto limit = start + 30min;
  // Ended: everything is in place under its own name and the progress window has gone.
  const std::size_t expected = fs::is_directory(item) ? ListFiles(item).size() : 1;
  auto ended = [&] {
    const fs::path arrived = target / item.filename();
    std::error_code error;
    if (!fs::is_directory(item)) {
      if (!fs::exists(arrived, error) || fs::file_size(arrived, error) != fs::file_size(item, error)) return false;
    } else {
      std::size_t count = 0;
      for (auto it = fs::recursive_directory_iterator(arrived, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error))
        count += it->is_regular_file();
      if (count < expected) return false;
    }
    return !ProgressShown(pair.clientDisplay);
  };
  if (moves) {
    RawWatcher watch(pair.clientDisplay.Name());
    int direction = 1;
    for (int i = 0; Clock::now() < limit; ++i) {
      if (i % 20 == 0 && ended()) break;
      const auto at = Clock::now();
      if (const auto ms = OneMove(pair.serverDisplay, watch, direction)) {
        result.during.ms.push_back(*ms);
      } else {
        ++result.during.lost;
      }
      std::this_thread::sleep_until(at + 5ms);
    }
  } else {
    while (!ended() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  }
  result.seconds = Seconds(Clock::now() - start);
  result.same = SameBytes(item, target / item.filename());
  return result;
}

void ReturnToServer(Pair& pair) {
  for (int i = 0; i < 40 && OverlayShown(pair.serverDisplay) && !OverlayShown(pair.clientDisplay); ++i) {
    MoveBy(pair.serverDisplay, -40, 0);
    WaitFor([&] { return OverlayShown(pair.clientDisplay) || !OverlayShown(pair.serverDisplay); }, 80ms);
  }
  WaitFor([&] { return !OverlayShown(pair.serverDisplay); });
}

void Row(const char* label, double bigSeconds, double bigMiB, double treeSeconds, std::size_t treeFiles, double treeMiB) {
  std::printf("  %-30s %9.1f MiB/s %7.2f s   %9.0f files/s %7.2f MiB/s %7.2f s\n", label, bigMiB / bigSeconds,
              bigSeconds, treeFiles / treeSeconds, treeMiB / treeSeconds, treeSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024, folders = 100, perFolder = 100;
  std::string under = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mib") mib = std::stoul(argv[i + 1]);
    if (option == "--folders") folders = std::stoul(argv[i + 1]);
    if (option == "--files") perFolder = std::stoul(argv[i + 1]);
    if (option == "--dir") under = argv[i + 1];
  }
  const XErrorsIgnored vanishingWindows;  // the folder dialog and its completion list come and go
  Scratch scratch(under);
  if (scratch.path.empty()) {
    std::fprintf(stderr, "cannot make a folder under %s\n", under.c_str());
    return 1;
  }
  const fs::path source = scratch.path / "source";
  const fs::path big = source / "large.bin";
  const fs::path tree = source / "tree";
  fs::create_directories(tree);
  const std::size_t bigBytes = mib << 20;
  if (!WriteFile(big, bigBytes, 1)) return 1;
  for (std::size_t f = 0; f < folders; ++f) {
    const fs::path folder = tree / ("folder" + std::to_string(f));
    fs::create_directories(folder);
    for (std::size_t k = 0; k < perFolder; ++k)
      WriteFile(folder / ("file" + std::to_string(k) + ".dat"), SmallFile, f * perFolder + k + 2);
  }
  const std::size_t treeFiles = folders * perFolder;
  const double treeMiB = static_cast<double>(treeFiles * SmallFile) / (1 << 20);
  std::printf("data under %s: one file of %zu MiB; %zu folders of %zu files of %zu bytes\n", scratch.path.c_str(),
              mib, folders, perFolder, SmallFile);

  auto fresh = [&](const char* name) {
    const fs::path target = scratch.path / name;
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target);
    return target;
  };
  std::printf("\n  %-30s %28s   %42s\n", "", "large file", "tree");
  {
    const double b = Copy(big, fresh("cp") / "large.bin");
    const double t = Copy(tree, fresh("cp") / "tree");
    Row("cp -r, same disk", b, static_cast<double>(mib), t, treeFiles, treeMiB);
  }
  {
    const double b = TcpPipe(big, fresh("tcp"), false);
    const double t = TcpPipe(tree, fresh("tcp"), false);
    Row("TCP pipe, two processes", b, static_cast<double>(mib), t, treeFiles, treeMiB);
  }
  {
    const double b = TcpPipe(big, fresh("tcp"), true);
    const double t = TcpPipe(tree, fresh("tcp"), true);
    Row("TCP pipe, fsync each file", b, static_cast<double>(mib), t, treeFiles, treeMiB);
  }
  fresh("tcp");
  fresh("cp");
  std::fflush(stdout);

  struct Measured {
    Transfer large, tree;
    Latency after, pipe;
  };
  auto measure = [&](bool channelFileOnly, Measured& m) {
    Pair pair;
    if (!pair.Start(channelFileOnly)) {
      std::fprintf(stderr, "the programs did not start %s\n", channelFileOnly ? "without the link" : "with the link");
      return false;
    }
    m.large = Send(pair, big, fresh("program"), true);
    std::fprintf(stderr, "large file: %.2f s\n", m.large.seconds);
    RawWatcher watch(pair.clientDisplay.Name());
    int direction = 1;
    for (std::size_t i = 0; i < std::max<std::size_t>(m.large.during.ms.size(), 500); ++i) {
      const auto at = Clock::now();
      if (const auto ms = OneMove(pair.serverDisplay, watch, direction)) {
        m.after.ms.push_back(*ms);
      } else {
        ++m.after.lost;
      }
      std::this_thread::sleep_until(at + 5ms);
    }
    fresh("program");
    // The same bytes through a plain TCP pipe of two other processes meanwhile (four times
    // over, for enough moves): what the machine's load alone (disk and loopback at full
    // speed) does to forwarded input.
    if (!channelFileOnly) {
      m.pipe = MovesWhile(pair, [&] {
        for (int round = 0; round < 4; ++round) TcpPipe(big, fresh("tcp"), false);
      });
      fresh("tcp");
    }
    ReturnToServer(pair);
    m.tree = Send(pair, tree, fresh("program"), false);
    std::fprintf(stderr, "tree: %.2f s\n", m.tree.seconds);
    fresh("program");
    return true;
  };
  Measured channel, link;
  const bool channelRan = measure(true, channel);
  const bool linkRan = measure(false, link);
  if (channelRan) Row("program, ENet ChannelFile", channel.large.seconds, static_cast<double>(mib), channel.tree.seconds, treeFiles, treeMiB);
  if (linkRan) Row("program, TCP data link", link.large.seconds, static_cast<double>(mib), link.tree.seconds, treeFiles, treeMiB);
  for (const auto& [label, m, ran] : {std::tuple{"ChannelFile", &channel, channelRan}, std::tuple{"TCP link", &link, linkRan}})
    if (ran) std::printf("  received identical over the %s: large file %s, tree %s\n", label, m->large.same ? "yes" : "NO", m->tree.same ? "yes" : "NO");

  std::printf("\nPointer moves, XTest on the server to the raw event on the client, one at a time at 200 Hz:\n");
  for (const auto& [label, figures, ran] :
       {std::tuple{"during the large file, ChannelFile", &channel.large.during, channelRan},
        std::tuple{"right after it", &channel.after, channelRan},
        std::tuple{"during the large file, TCP link", &link.large.during, linkRan},
        std::tuple{"right after it", &link.after, linkRan},
        std::tuple{"during a plain TCP pipe of the file", &link.pipe, linkRan}}) {
    if (!ran) continue;
    const auto& ms = figures->ms;
    std::printf("  %-36s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%zu moves, %d lost)\n", label,
                Percentile(ms, 0.5), Percentile(ms, 0.99), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()),
                ms.size(), figures->lost);
  }
  return 0;
}
