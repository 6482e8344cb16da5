// File data link throughput: a 1 GiB file and a tree of 10 000 files of 4 KiB in 100
// folders sent from one program to the other over the data link and over ChannelFile,
// beside a plain TCP pipe moving the same bytes from file to file (the tree as tar through
// the pipe), on the same network and disk in the same run; and the file again over the
// link sealed as between two secured Tandrels, beside the plain link. Figures, never pass
// or fail.
//
// The two programs are whole Apps on the fake platform (no displays), each on a thread of
// its own whose loop sleeps in poll() on its sockets, with real files and real sockets.
// Networks: loopback, and, when the machine allows (root, ip and tc), a pair of network
// namespaces joined by veth with netem adding 1 ms and 10 ms each way. On the delayed
// networks the tree is cut to 1000 files in 10 folders: stop-and-wait costs one round trip
// per file, and 10 000 of them would take minutes.
//
// Usage: bench_FileLink [--no-netns] [--size-mib N] [--folder DIR]
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"
#include "support/Computer.h"
#include "support/FreePort.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tandrel;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Moves the calling thread into a named network namespace ("" stays).
bool EnterNamespace(const std::string& name) {
  if (name.empty()) return true;
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// One program: an App on the fake platform on a thread of its own, in its network
// namespace, answering its folder dialogs with `target`.
std::unique_ptr<testing::Computer> Node(const std::string& settings, const app::CommandLine& options,
                                        const std::string& netns, const std::string& ownAddress,
                                        const fs::path& target) {
  return std::make_unique<testing::Computer>(settings, options, [=](platform::fake::FakePlatform& platform) {
    if (!EnterNamespace(netns)) std::cerr << "cannot enter network namespace " << netns << "\n";
    platform.system.networkAddresses = {ownAddress};
    platform.dialogs.script.push_back({true, {}});
    for (int i = 0; i < 64; ++i) platform.transferDialogs.folderScript.push_back({true, target.string(), {}});
  });
}

// --- the plain pipe ---------------------------------------------------------------

int Listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

int Dial(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Large blocks both ways, as the link moves them: a read from a socket waits for a whole
// block (or the end), so the file is written in the same few large writes.
void Copy(int from, int to, bool fromSocket) {
  std::vector<char> buffer(8 << 20);
  for (;;) {
    const ssize_t got = fromSocket ? ::recv(from, buffer.data(), buffer.size(), MSG_WAITALL)
                                   : ::read(from, buffer.data(), buffer.size());
    if (got <= 0) return;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::write(to, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (wrote <= 0) return;
      put += wrote;
    }
  }
}

pid_t Spawn(const std::vector<std::string>& arguments, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Seconds to move `source` (a file, or with `tar` a folder) through one TCP connection into
// `target`: the receiver listens in `serverNs`, the sender connects from `clientNs`.
double PlainPipe(const fs::path& source, const fs::path& target, bool tar, const std::string& serverNs,
                 const std::string& clientNs, const std::string& serverAddress, std::uint16_t port) {
  std::promise<int> listening;
  auto listenerReady = listening.get_future();
  const auto start = Clock::now();
  std::thread receiver([&] {
    EnterNamespace(serverNs);
    const int listener = Listen(port);
    listening.set_value(listener);
    if (listener < 0) return;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (tar) {
      const pid_t pid = Spawn({"tar", "-xf", "-", "-C", target.string()}, connection, -1);
      ::close(connection);
      int status = 0;
      waitpid(pid, &status, 0);
    } else {
      const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      Copy(connection, out, true);
      ::close(out);
      ::close(connection);
    }
  });
  if (listenerReady.get() < 0) {
    receiver.join();
    return -1;
  }
  std::thread sender([&] {
    EnterNamespace(clientNs);
    const int connection = Dial(serverAddress, port);
    if (tar) {
      const pid_t pid = Spawn({"tar", "-cf", "-", "-C", source.parent_path().string(), source.filename().string()}, -1,
                              connection);
      ::close(connection);
      int status = 0;
      waitpid(pid, &status, 0);
    } else {
      const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      Copy(in, connection, false);
      ::close(in);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  });
  sender.join();
  receiver.join();
  return Seconds(start);
}

// Seconds to move the files of `tree` through one TCP connection as (path, size, bytes)
// records, each written under a temporary name and renamed into place (loopback only).
// With `flush`, each is flushed to the disk before its rename: what tar costs when every
// file must be on the disk before it shows. With `answered`, the receiver answers each
// file once it is in place and the sender waits for the answer before the next: the least
// that sending one file at a time costs, with no program around it.
double RecordPipe(const fs::path& tree, const fs::path& target, std::uint16_t port, bool flush, bool answered) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), tree.parent_path()));
  std::promise<int> listening;
  auto listenerReady = listening.get_future();
  const auto start = Clock::now();
  std::thread receiver([&] {
    const int listener = Listen(port);
    listening.set_value(listener);
    if (listener < 0) return;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    if (answered) ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto readAll = [&](void* into, std::size_t count) {
      return ::recv(connection, into, count, MSG_WAITALL) == static_cast<ssize_t>(count);
    };
    std::vector<char> data;
    for (;;) {
      std::uint32_t sizes[2];
      if (!readAll(sizes, sizeof sizes)) break;
      std::string name(sizes[0], '\0');
      data.resize(sizes[1]);
      if (!readAll(name.data(), name.size()) || !readAll(data.data(), data.size())) break;
      const fs::path path = target / name;
      fs::create_directories(path.parent_path());
      const fs::path part = path.parent_path() / (".part-" + path.filename().string());
      const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (::write(out, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
      if (flush) ::fsync(out);
      ::close(out);
      ::rename(part.c_str(), path.c_str());
      const char answer = 1;
      if (answered && ::send(connection, &answer, 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(connection);
  });
  if (listenerReady.get() < 0) {
    receiver.join();
    return -1;
  }
  const int connection = Dial("127.0.0.1", port);
  const int one = 1;
  if (answered) ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> data;
  for (const fs::path& file : files) {
    const std::string name = file.string();
    std::ifstream in(tree.parent_path() / file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(data.size())};
    // One record, one send.
    data.insert(data.begin(), name.begin(), name.end());
    data.insert(data.begin(), reinterpret_cast<const char*>(sizes), reinterpret_cast<const char*>(sizes) + sizeof sizes);
    if (::send(connection, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) break;
    char answer = 0;
    if (answered && ::recv(connection, &answer, 1, MSG_WAITALL) != 1) break;
  }
  ::shutdown(connection, SHUT_WR);
  ::close(connection);
  receiver.join();
  return Seconds(start);
}

// --- the payloads ---------------------------------------------------------------------

void MakeFile(const fs::path& path, std::uint64_t bytes) {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < bytes; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(1 << 20, bytes - written)));
  }
}

void MakeTree(const fs::path& root, int folders, int filesPerFolder) {
  std::mt19937 random(2);
  std::vector<char> bytes(4096);
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path dir = root / ("d" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < filesPerFolder; ++file) {
      for (char& byte : bytes) byte = static_cast<char>(random());
      std::ofstream(dir / ("f" + std::to_string(file)), std::ios::binary).write(bytes.data(), 4096);
    }
  }
}

std::uint64_t TreeBytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// --- one network ----------------------------------------------------------------------

struct Network {
  std::string name;
  std::string serverNs, clientNs;  // "" for loopback
  std::string serverAddress, clientAddress;
  bool delayed = false;
};

struct Row {
  std::string network, payload;
  double pipe = 0, link = 0, channel = 0;  // MB/s
  double sealed = 0;                       // the link sealed, MB/s (the file only)
  double flushingPipe = 0;                 // the tree with a flush per file, MB/s (loopback)
  double answeredPipe = 0;                 // the tree one file at a time, each answered, MB/s (loopback)
  std::string pipeName = {};
};

double MBps(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// Seconds from the drop on the sender until the sender has the last answer and every file
// is in place on the receiver (a file is answered before it is renamed into place).
double Transfer(testing::Computer& from, testing::Computer& to, const fs::path& what) {
  ::sync();
  const auto start = Clock::now();
  from.Run([&] { from.Platform().overlay.handlers.DropFiles({what.string()}); });
  from.WaitFor([](app::App& app) { return app.State().Transfer.DropList.empty() && !app.Files()->DiskBusy(); },
               std::chrono::minutes(10));
  to.WaitFor([](app::App& app) { return !app.State().Transfer.ReceivingFiles && !app.Files()->DiskBusy(); },
             std::chrono::minutes(10));
  return Seconds(start);
}

// Makes the client's data link again without the session's keys on either side: the plain
// link, as with a peer that speaks only the plain wire (two programs that secured their
// connection seal their link from the start).
bool PlainLink(testing::Computer& server, testing::Computer& client, std::uint16_t port) {
  client.Run([&] { client.App().Link().ForceCloseAll(); });
  if (!server.WaitFor([](app::App& app) { return !app.Link().Connected(); }, std::chrono::seconds(10))) return false;
  server.Run([&] {
    net::Transport& transport = server.App().GetTransport();
    server.App().Link().Unseal(transport.LeftPeer != nullptr ? transport.LeftPeer : transport.RightPeer);
  });
  client.Run([&] {
    net::Transport& transport = client.App().GetTransport();
    client.App().Link().Unseal(transport.ServerPeer);
    client.App().Link().Connect(transport.ServerPeer->address.host, port);
  });
  auto plain = [](app::App& app) {
    return app.Link().Connected() && !app.Link().Sealed(0) && !app.Link().Sealed(1) && app.Link().LinkSettleTicks() == 0;
  };
  return client.WaitFor(plain, std::chrono::seconds(10)) && server.WaitFor(plain, std::chrono::seconds(10));
}

// Makes the client's data link again, sealed on fresh keys of one session on both sides:
// what the two programs do once their secure handshake is done.
bool SealLink(testing::Computer& server, testing::Computer& client, std::uint16_t port) {
  net::SymmetricKey toServer{};
  net::SymmetricKey toClient{};
  randombytes_buf(toServer.data(), toServer.size());
  randombytes_buf(toClient.data(), toClient.size());
  client.Run([&] { client.App().Link().ForceCloseAll(); });
  if (!server.WaitFor([](app::App& app) { return !app.Link().Connected(); }, std::chrono::seconds(10))) return false;
  server.Run([&] {
    net::Transport& transport = server.App().GetTransport();
    server.App().Link().SealFor(transport.LeftPeer != nullptr ? transport.LeftPeer : transport.RightPeer, toClient,
                                toServer);
  });
  client.Run([&] {
    net::Transport& transport = client.App().GetTransport();
    client.App().Link().SealFor(transport.ServerPeer, toServer, toClient);
    client.App().Link().Connect(transport.ServerPeer->address.host, port);
  });
  auto sealed = [](app::App& app) {
    return app.Link().Connected() && (app.Link().Sealed(0) || app.Link().Sealed(1)) && app.Link().LinkSettleTicks() == 0;
  };
  return client.WaitFor(sealed, std::chrono::seconds(10)) && server.WaitFor(sealed, std::chrono::seconds(10));
}

// `channelFile` is what ChannelFile carries in place of `file` (the same file on loopback, a
// shorter one on the delayed networks, where ChannelFile alone would take many minutes).
void Measure(const Network& net, const fs::path& work, const fs::path& file, std::uint64_t fileBytes,
             const fs::path& channelFile, std::uint64_t channelBytes, const fs::path& tree, std::vector<Row>& rows) {
  const fs::path pipeTarget = work / "pipe-target";
  const fs::path serverTarget = work / "server-target";
  fs::create_directories(pipeTarget);
  fs::create_directories(serverTarget);
  const std::uint16_t pipePort = net.serverNs.empty() ? testing::FreePort() : 24801;
  const std::uint64_t treeBytes = TreeBytes(tree);

  Row big{net.name, std::to_string(fileBytes >> 20) + " MiB file" +
                        (channelBytes != fileBytes ? " (CF " + std::to_string(channelBytes >> 20) + " MiB)" : "")};
  Row many{net.name, std::to_string(std::distance(fs::recursive_directory_iterator(tree), {})) + " entries (4 KiB files)"};
  big.pipeName = "file to file";
  many.pipeName = "tar";

  // The machine is shared: every figure is the best of two runs, the pipe's taken before
  // and after the programs' runs.
  auto pipeFile = [&] {
    ::sync();
    const double rate = MBps(fileBytes, PlainPipe(file, pipeTarget / "big.bin", false, net.serverNs, net.clientNs,
                                                  net.serverAddress, pipePort));
    fs::remove_all(pipeTarget);
    fs::create_directories(pipeTarget);
    return rate;
  };
  auto pipeTree = [&] {
    ::sync();
    const double rate =
        MBps(treeBytes, PlainPipe(tree, pipeTarget, true, net.serverNs, net.clientNs, net.serverAddress, pipePort));
    fs::remove_all(pipeTarget);
    fs::create_directories(pipeTarget);
    return rate;
  };
  big.pipe = pipeFile();
  many.pipe = pipeTree();
  const std::uint16_t port = net.serverNs.empty() ? testing::FreePort() : 24800;
  app::CommandLine serverOptions;
  serverOptions.server = true;
  serverOptions.port = port;
  app::CommandLine clientOptions;
  clientOptions.clientAddress = net.serverAddress;
  clientOptions.port = port;
  {
    const auto serverNode = Node((work / "server").string(), serverOptions, net.serverNs, net.serverAddress, serverTarget);
    const auto clientNode = Node((work / "client").string(), clientOptions, net.clientNs, net.clientAddress, work);
    testing::Computer& server = *serverNode;
    testing::Computer& client = *clientNode;
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    if (!server.WaitFor([](app::App& app) { return app.State().HandshakeDone; }, std::chrono::seconds(10)) ||
        !client.WaitFor([](app::App& app) { return app.Link().Connected(); }, std::chrono::seconds(10)) ||
        !server.WaitFor([](app::App& app) { return app.Link().Connected(); }, std::chrono::seconds(10))) {
      std::cerr << net.name << ": the two programs did not connect\n";
      return;
    }
    auto run = [&](const fs::path& what, std::uint64_t bytes) {
      const double seconds = Transfer(client, server, what);
      fs::remove_all(serverTarget);
      fs::create_directories(serverTarget);
      return MBps(bytes, seconds);
    };
    if (!PlainLink(server, client, port)) {
      std::cerr << net.name << ": the plain link did not come up\n";
      return;
    }
    big.link = std::max(run(file, fileBytes), run(file, fileBytes));
    many.link = std::max(run(tree, treeBytes), run(tree, treeBytes));
    if (SealLink(server, client, port))
      big.sealed = std::max(run(file, fileBytes), run(file, fileBytes));
    else
      std::cerr << net.name << ": the sealed link did not come up\n";
    // Without the link, the same on ChannelFile.
    client.Run([&] { client.App().Link().ForceCloseAll(); });
    server.WaitFor([](app::App& app) { return !app.Link().Connected(); }, std::chrono::seconds(10));
    big.channel = run(channelFile, channelBytes);
    many.channel = run(tree, treeBytes);
  }
  fs::remove_all(serverTarget);
  big.pipe = std::max(big.pipe, pipeFile());
  many.pipe = std::max(many.pipe, pipeTree());
  if (net.serverNs.empty()) {
    ::sync();
    many.flushingPipe = MBps(treeBytes, RecordPipe(tree, pipeTarget, pipePort, true, false));
    fs::remove_all(pipeTarget);
    fs::create_directories(pipeTarget);
    ::sync();
    many.answeredPipe = MBps(treeBytes, RecordPipe(tree, pipeTarget, testing::FreePort(), false, true));
  }
  fs::remove_all(pipeTarget);
  rows.push_back(big);
  rows.push_back(many);
}

std::string failedStep;

bool Shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  if (failedStep.empty()) failedStep = command;
  return false;
}

void RemoveNamespaces() {
  std::system("ip netns del tlbench-a >/dev/null 2>&1");
  std::system("ip netns del tlbench-b >/dev/null 2>&1");
}

// Two namespaces joined by veth, `delayMs` added each way; false when the machine does not allow it.
bool MakeNamespaces(int delayMs) {
  RemoveNamespaces();
  const std::string netem = " root netem delay " + std::to_string(delayMs) + "ms limit 100000";
  return Shell("ip netns add tlbench-a") && Shell("ip netns add tlbench-b") &&
         Shell("ip link add tlbv-a netns tlbench-a type veth peer name tlbv-b netns tlbench-b") &&
         Shell("ip -n tlbench-a addr add 10.201.77.1/24 dev tlbv-a") &&
         Shell("ip -n tlbench-b addr add 10.201.77.2/24 dev tlbv-b") && Shell("ip -n tlbench-a link set lo up") &&
         Shell("ip -n tlbench-b link set lo up") && Shell("ip -n tlbench-a link set tlbv-a up") &&
         Shell("ip -n tlbench-b link set tlbv-b up") &&
         Shell("ip netns exec tlbench-a tc qdisc add dev tlbv-a" + netem) &&
         Shell("ip netns exec tlbench-b tc qdisc add dev tlbv-b" + netem);
}

}  // namespace

int main(int argc, char** argv) {
  bool netns = true;
  std::uint64_t sizeMiB = 1024;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--no-netns") netns = false;
    if (argument == "--size-mib" && i + 1 < argc) sizeMiB = std::stoull(argv[++i]);
    if (argument == "--folder" && i + 1 < argc) base = argv[++i];
  }
  std::string pattern = (base / "tandrel-linkbench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "no temporary folder\n";
    return 1;
  }
  const fs::path work = pattern;
  const fs::path file = work / "big.bin";
  const std::uint64_t fileBytes = sizeMiB << 20;
  MakeFile(file, fileBytes);
  const fs::path tree = work / "tree-src" / "tree";
  MakeTree(tree, 100, 100);
  const fs::path smallTree = work / "small-src" / "tree";
  MakeTree(smallTree, 10, 100);

  std::vector<Row> rows;
  Measure(Network{"loopback", "", "", "127.0.0.1", "127.0.0.1"}, work, file, fileBytes, file, fileBytes, tree, rows);
  const fs::path channelFile = work / "cf-src" / "big.bin";
  const std::uint64_t channelBytes = std::min<std::uint64_t>(fileBytes, 128ull << 20);
  if (netns) {
    fs::create_directories(channelFile.parent_path());
    MakeFile(channelFile, channelBytes);
  }
  std::string skipped;
  if (netns) {
    for (int delay : {1, 10}) {
      if (!MakeNamespaces(delay)) {
        skipped = "delayed networks skipped: this machine refused \"" + failedStep +
                  "\" (netem needs root, ip, tc and the kernel's netem scheduler)";
        break;
      }
      Measure(Network{"netns +" + std::to_string(delay) + " ms each way", "tlbench-a", "tlbench-b", "10.201.77.1",
                      "10.201.77.2", true},
              work, file, fileBytes, channelFile, channelBytes, smallTree, rows);
    }
    RemoveNamespaces();
  }
  fs::remove_all(work);

  std::printf("\n%-26s %-36s %14s %11s %9s %13s %9s %12s %12s\n", "network", "payload", "pipe MB/s", "link MB/s",
              "link/pipe", "ChannelFile", "CF/pipe", "sealed MB/s", "sealed/link");
  for (const Row& row : rows) {
    std::printf("%-26s %-36s %8.1f %-5s %11.1f %8.0f%% %13.1f %8.0f%%", row.network.c_str(), row.payload.c_str(),
                row.pipe, row.pipeName == "tar" ? "(tar)" : "", row.link, row.pipe > 0 ? 100 * row.link / row.pipe : 0,
                row.channel, row.pipe > 0 ? 100 * row.channel / row.pipe : 0);
    if (row.sealed > 0)
      std::printf(" %12.1f %11.0f%%\n", row.sealed, row.link > 0 ? 100 * row.sealed / row.link : 0);
    else
      std::printf(" %12s %12s\n", "-", "-");
  }
  // The tree beside plain pipes that place one file at a time.
  auto besidePipe = [&](double Row::*pipe, const char* what) {
    for (const Row& row : rows)
      if (row.*pipe > 0)
        std::printf("\n%s, %s: a plain pipe that %s: %.1f MB/s (tar %.0f%%, link %.0f%%)\n", row.network.c_str(),
                    row.payload.c_str(), what, row.*pipe, 100 * row.*pipe / row.pipe, 100 * row.link / row.*pipe);
  };
  besidePipe(&Row::flushingPipe, "flushes each file to the disk before its rename");
  besidePipe(&Row::answeredPipe,
             "answers each file once it is in place, the next sent on the answer (one file at a time, as the "
             "programs send)");
  if (!skipped.empty()) std::printf("\n%s\n", skipped.c_str());
  return 0;
}
