// A server on its display attacked by a program that speaks the wire as an attacker would
// (real ENet and TCP on loopback): records before the handshake, records cut short or far
// too long, floods of connections and of control records, a data connection from an
// address that was never admitted, a second data connection from the client's own address
// (to take the user's file, or to forge frames into a transfer), frames whose length
// lies, file paths that climb out of
// the chosen folder or through links planted in it, offers while a transfer runs, a
// clipboard that claims 100 MB and brings a few bytes.
//
// After each attack the program is still running, a real client connects and its input
// crosses, nothing appeared outside the chosen folder, and the program's peak resident
// memory (VmHWM) stays within a bound. Each case prints one HOSTILE line with its peak.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <random>
#include <sstream>

#include "e2e/Harness.h"
#include "e2e/TransferChecks.h"
#include "wire/ClipboardPayload.h"
#include "wire/ControlRecord.h"
#include "wire/FileMessages.h"
#include "wire/HandshakeRecord.h"
#include "wire/KeyRecord.h"
#include "wire/PointerRecord.h"

namespace tandrel::e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What an attack may add to the program's peak resident memory: its own buffers are two
// receive buffers of 8.25 MiB and a file piece or a clipboard in flight; a claim of 100 MB
// taken at its word would show.
constexpr long PeakGrowthBoundKiB = 96 * 1024;

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
long PeakKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }
long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

// How many levels of a chain of folders `root`/name/name/... exist, followed one level
// at a time so that no path grows past what the system resolves.
int ChainDepth(const fs::path& root, const std::vector<std::string>& names) {
  int depth = 0;
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : names) {
    const int next = at < 0 ? -1 : ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at >= 0) ::close(at);
    at = next;
    if (at < 0) break;
    ++depth;
  }
  if (at >= 0) ::close(at);
  return depth;
}

Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The attacker's end of ENet: one host, one peer, every received packet kept.
class Attacker {
 public:
  explicit Attacker(std::uint16_t port) : port_(port) {
    static const bool initialized = enet_initialize() == 0;
    (void)initialized;
    host_ = enet_host_create(nullptr, 1, 9, 0, 0);
  }
  ~Attacker() {
    if (peer_ != nullptr && connected_) {
      enet_peer_disconnect_now(peer_, 0);
      enet_host_flush(host_);
    }
    if (host_ != nullptr) enet_host_destroy(host_);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  bool Connect() {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port_;
    peer_ = enet_host_connect(host_, &address, 9, 0);
    if (peer_ == nullptr) return false;
    Pump(3s, [&] { return connected_; });
    return connected_;
  }
  // Only the connection: nothing is pumped, so the server sees a peer that never speaks.
  void StartConnect() {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port_;
    peer_ = enet_host_connect(host_, &address, 9, 0);
    enet_host_flush(host_);
  }
  void Send(int channel, const Bytes& bytes, std::uint32_t flags = ENET_PACKET_FLAG_RELIABLE) {
    if (peer_ == nullptr || !connected_) return;
    ENetPacket* packet = enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), flags);
    if (enet_peer_send(peer_, static_cast<enet_uint8>(channel), packet) != 0) enet_packet_destroy(packet);
    enet_host_flush(host_);
  }
  // Services the host for up to `limit`, or until `done`.
  void Pump(std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) Service(5);
  }
  // One service call, waiting up to `waitMs` for an event.
  void Service(std::uint32_t waitMs) {
    ENetEvent event;
    if (enet_host_service(host_, &event, waitMs) <= 0) return;
    if (event.type == ENET_EVENT_TYPE_CONNECT) connected_ = true;
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      connected_ = false;
      dropped_ = true;
    }
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      received_.push_back({event.channelID, Bytes(event.packet->data, event.packet->data + event.packet->dataLength)});
      enet_packet_destroy(event.packet);
    }
  }
  // A request as a client that speaks the plain wire and was admitted before (3333) would
  // make it; true once accepted.
  bool Handshake(std::uint32_t connectId = 3333) {
    wire::HandshakeRecord request;
    request.Kind = wire::HandshakeRequest;
    request.Side = wire::HandshakeSideRight;
    request.Metric = 100;
    request.ConnectID = connectId;
    request.SetLabel("attacker@hostile");
    const auto bytes = wire::Encode(request);
    Send(0, Bytes(bytes.begin(), bytes.end()));
    bool accepted = false;
    Pump(5s, [&] {
      for (const auto& [channel, data] : received_) {
        wire::HandshakeRecord answer;
        if (channel == 0 && wire::Decode(data, answer) && answer.Kind == wire::HandshakeAccepted) accepted = true;
      }
      return accepted;
    });
    return accepted;
  }
  std::size_t CountReceived(int channel, std::optional<std::uint32_t> fileKind = {}) const {
    std::size_t count = 0;
    for (const auto& [c, data] : received_)
      if (c == channel && (!fileKind || wire::PeekFileKind(data) == fileKind)) ++count;
    return count;
  }
  bool Connected() const { return connected_; }
  bool Dropped() const { return dropped_; }
  // Sends `message` on ChannelFile and waits up to `limit` for its answer: true for a
  // FileNext, false for a FileEnd (or no answer).
  bool SendAndAwaitNext(const Bytes& message, std::chrono::milliseconds limit = 10s) {
    const std::size_t next = CountReceived(5, 8), end = CountReceived(5, 9);
    Send(5, message);
    Pump(limit, [&] { return CountReceived(5, 8) > next || CountReceived(5, 9) > end; });
    return CountReceived(5, 8) > next && CountReceived(5, 9) == end;
  }

 private:
  std::uint16_t port_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool connected_ = false;
  bool dropped_ = false;
  std::vector<std::pair<int, Bytes>> received_;
};

// A TCP connection to the server's data port from `from` (any 127.x.y.z address).
int ConnectTcp(std::uint16_t port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
void SendAll(int fd, const Bytes& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}
// Whether the server closed the connection within `limit`.
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd watch{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  char byte;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&watch, 1, 50) > 0) {
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}
Bytes Frame(std::int32_t length, const Bytes& message) {
  Bytes frame(4 + message.size());
  Put32(frame, 0, static_cast<std::uint32_t>(length));
  std::copy(message.begin(), message.end(), frame.begin() + 4);
  return frame;
}

Bytes FileWhole(std::int32_t counter, const std::string& path, const std::string& data) {
  wire::FileWhole message;
  message.Counter = counter;
  message.Date = -1;
  message.SecondDate = -1;
  message.Path = path;
  message.Data = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  Bytes bytes;
  wire::Encode(message, bytes);
  return bytes;
}
Bytes KeyBytes(std::uint8_t virtualKey, std::uint8_t scanCode, bool up) {
  const auto bytes = wire::Encode(wire::KeyRecord{virtualKey, scanCode, 0, up ? wire::KeyEventKeyUp : 0u});
  return Bytes(bytes.begin(), bytes.end());
}
Bytes PointerBytes(bool handOver) {
  wire::PointerRecord record{};
  record.HandOver = handOver ? 1 : 0;
  record.ClipFollows = 1;
  record.Y = 32767;
  const auto bytes = wire::Encode(record);
  return Bytes(bytes.begin(), bytes.end());
}
// A clipboard of Unicode text, as a peer sends it.
Bytes ClipboardText(const std::string& ascii) {
  Bytes text;
  for (const char c : ascii) text.insert(text.end(), {static_cast<std::uint8_t>(c), 0});
  text.insert(text.end(), {0, 0});
  const wire::ClipboardEntry entry{13, {}, std::span<const std::uint8_t>(text)};
  return wire::Encode(wire::ClipboardPayload{{entry}});
}
std::size_t KeyPresses(RawWatcher& watcher) {
  std::size_t presses = 0;
  for (const RawWatcher::Event& event : watcher.Drain()) presses += event.type == XI_RawKeyPress ? 1 : 0;
  return presses;
}

Bytes FileOffer(const std::string& title, std::int32_t files) {
  Bytes bytes;
  wire::Encode(wire::FileOffer{files, title}, bytes);
  return bytes;
}

// The shown windows below `parent` whose UTF-8 name (_NET_WM_NAME) is `title`: a title
// that is not Latin-1 is not in WM_NAME as a plain string.
std::vector<Window> ShownByUtf8Name(Display* x, Window parent, const std::string& title) {
  std::vector<Window> found;
  Window root, parentOut, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, parent, &root, &parentOut, &children, &count) == 0) return found;
  const Atom name = XInternAtom(x, "_NET_WM_NAME", False), utf8 = XInternAtom(x, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], name, 0, 1 << 16, False, utf8, &type, &format, &items, &after, &data) ==
            Success && data != nullptr) {
      XWindowAttributes attributes{};
      if (std::string(reinterpret_cast<char*>(data), items) == title && XGetWindowAttributes(x, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found.push_back(children[i]);
      XFree(data);
    }
    for (Window inner : ShownByUtf8Name(x, children[i], title)) found.push_back(inner);
  }
  if (children != nullptr) XFree(children);
  return found;
}

class HostileE2e : public ::testing::Test, protected TwoComputers {
 protected:
  void SetUp() override {
    ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
    for (VirtualDisplay* display : {&serverDisplay, &clientDisplay}) XChangePointerControl(display->X(), True, True, 1, 1, 0);
    SeedSettings(serverFolder.path, 1111, {2222}, "", {3333});
    SeedSettings(clientFolder.path, 2222);
    port = testing::FreePort();
    server = std::make_unique<Program>(serverDisplay, serverFolder.path,
                                       std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    ASSERT_TRUE(server->WaitForLine("Accepting connections")) << server->Output();
    startPeak = PeakKiB(server->Process().Pid());
    fs::create_directories(target);
    fs::create_directories(outside);
    std::ofstream(outside / "victim.txt") << "the victim's own bytes";
    before = Outside();
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "SERVER:\n%s\n", server->Output().c_str());
  }

  // Everything below the server's folder except the chosen folder, its output and its
  // settings (which the program itself writes).
  std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> entries = Entries(serverFolder.path);
    std::erase_if(entries, [](const auto& entry) {
      const std::string& name = entry.first;
      return name.rfind("sandbox/target", 0) == 0 || name == "output.txt" || name.rfind("config", 0) == 0;
    });
    entries["victim bytes"] = ReadWholeFile((outside / "victim.txt").string());
    return entries;
  }

  // The checks after every attack; prints the case's line.
  void ExpectStillServing(const std::string& name) {
    ASSERT_TRUE(server->Process().Running()) << "the server died";
    // The attack's peak, before a real client brings its own work.
    const long peak = PeakKiB(server->Process().Pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak - startPeak, PeakGrowthBoundKiB) << "peak resident memory " << peak << " KiB from " << startPeak;
    EXPECT_EQ(Outside(), before) << "something was written outside the chosen folder";
    if (!client) StartClient();
    const bool admitted = client->WaitForText("Handshake with: ", 30s);
    EXPECT_TRUE(admitted) << "a real client was not admitted\n" << client->Output();
    bool crossed = false;
    if (admitted) {
      MoveTo(serverDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
      std::this_thread::sleep_for(150ms);
      MoveTo(serverDisplay, ConnectedPair::Width - 1, ConnectedPair::Height / 2);
      crossed = WaitFor([&] { return OverlayShown(serverDisplay); }, 5s) && WaitUntilForwarding(serverDisplay, clientDisplay);
      EXPECT_TRUE(crossed) << "the real client's input did not cross";
    }
    std::printf("HOSTILE %s: server up, real client %s, nothing outside the folder: %s, "
                "peak memory %ld KiB (%ld KiB at start)\n",
                name.c_str(), crossed ? "served" : "NOT SERVED", Outside() == before ? "yes" : "NO", peak, startPeak);
  }

  // The real client, on the server's own address (127.0.0.1), as another user's process
  // there would share it.
  void StartClient() {
    client = std::make_unique<Program>(clientDisplay, clientFolder.path,
                                       std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect",
                                                                "--port", std::to_string(port)});
  }
  // The real client admitted and its data link up.
  bool ClientLinked() {
    StartClient();
    return client->WaitForText("Handshake with: ", 30s) && client->WaitForText("TCP connected to server: ") &&
           server->WaitForText("TCP connected to client: 127.0.0.1");
  }

  // An admitted attacker offers a transfer and the server's user picks the target folder.
  bool OfferAccepted(Attacker& attacker, const std::string& title, std::int32_t files = 1) {
    const std::size_t accepts = attacker.CountReceived(5, 2);
    attacker.Send(5, FileOffer(title, files));
    const XErrorsIgnored closing;
    std::thread pump([&] { attacker.Pump(15s, [&] { return attacker.CountReceived(5, 2) > accepts; }); });
    const bool chosen = ChooseFolder(serverDisplay, title, target.string());
    pump.join();
    return chosen && attacker.CountReceived(5, 2) > accepts;
  }

  // The folders of an accepted offer, then each file whole ("written by the attacker"),
  // then the end of the transfer.
  void SendTree(Attacker& attacker, const std::vector<std::string>& folders, const std::vector<std::string>& files) {
    std::vector<std::string_view> views(folders.begin(), folders.end());
    Bytes message;
    ASSERT_TRUE(wire::Encode(wire::FileFolders{views, 1}, message));
    attacker.Send(5, message);
    attacker.Pump(500ms);
    std::int32_t counter = 1;
    for (const std::string& path : files) {
      attacker.Send(5, FileWhole(++counter, path, "written by the attacker"));
      attacker.Pump(200ms);
    }
    attacker.Send(5, wire::EncodeFileKindOnly(wire::FileKind::End));
    attacker.Pump(1s);
  }

  // Whether the server's log shows `text` within 10 s, the attacker's connection kept up.
  bool LogShows(Attacker& attacker, const std::string& text) {
    bool shown = false;
    attacker.Pump(10s, [&] { return shown = server->Output().find(text) != std::string::npos; });
    return shown;
  }

  std::uint16_t port = 0;
  long startPeak = 0;
  const fs::path target = fs::path(serverFolder.path) / "sandbox" / "target";
  const fs::path outside = fs::path(serverFolder.path) / "sandbox" / "outside";
  std::map<std::string, std::string> before;
};

// Fixed records are 272, 8, 8, 16 and 12 bytes; each size around them and far off.
const std::size_t OddSizes[] = {0, 1, 3, 4, 7, 8, 11, 12, 15, 16, 17, 271, 272, 273, 65536};

TEST_F(HostileE2e, RecordsOnEveryChannelBeforeTheHandshakeChangeNothing) {
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    unsigned seed = 1;
    for (int channel = 0; channel < 9; ++channel)
      for (std::size_t size : OddSizes) attacker.Send(channel, RandomBytes(size, seed++));
    // Well-formed records too, as an admitted client would send them: an offer, a
    // clipboard, the server's own answers.
    attacker.Send(5, FileOffer("Select Target Directory for: early  ...", 1));
    const Bytes copied = RandomBytes(64, 3);
    const wire::ClipboardEntry text{13, {}, std::span<const std::uint8_t>(copied)};
    attacker.Send(4, wire::Encode(wire::ClipboardPayload{{text}}));
    for (std::int32_t kind : {wire::HandshakeAccepted, wire::HandshakeDenied, wire::HandshakeGoodbye}) {
      wire::HandshakeRecord record;
      record.Kind = kind;
      const auto bytes = wire::Encode(record);
      attacker.Send(0, Bytes(bytes.begin(), bytes.end()));
    }
    attacker.Pump(1500ms);
    EXPECT_TRUE(serverDisplay.FindShownWindows("Select Target Directory for: early  ...").empty())
        << "an offer was taken before the handshake";
    EXPECT_EQ(attacker.CountReceived(0), 0u) << "the server answered records that were no request";
    EXPECT_EQ(attacker.CountReceived(5) + attacker.CountReceived(4) + attacker.CountReceived(7), 0u);
  }
  ExpectStillServing("records before the handshake");
}

TEST_F(HostileE2e, TruncatedAndOversizedRecordsOnEveryChannelAfterTheHandshake) {
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake()) << "the known client's identity was not admitted";
    unsigned seed = 100;
    for (int channel = 0; channel < 9; ++channel) {
      for (std::size_t size : OddSizes) {
        // Cut-short records are random; longer ones are zeros past a random start, so no
        // random key press or hand-over is injected on the server's desktop by chance.
        Bytes bytes = RandomBytes(std::min<std::size_t>(size, 3), seed++);
        bytes.resize(size, 0);
        if (channel == 0 && size >= 4) Put32(bytes, 0, 77);  // no kind of handshake record
        if ((channel == 5 || channel == 8) && size >= 1) bytes[0] = 0xEE;  // no offer to answer, no request
        attacker.Send(channel, bytes);
      }
      Bytes large(4 << 20, 0xEE);  // 4 MiB of a kind no channel knows
      attacker.Send(channel, large);
    }
    attacker.Pump(3s);
  }
  ExpectStillServing("truncated and oversized records after the handshake");
}

TEST_F(HostileE2e, AFloodOfConnectionAttemptsLeavesRoomForARealClient) {
  // Connections that never speak after their first datagram, fifty a second, the newest
  // 300 kept, all the while the real client comes.
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<Attacker>> open;
    while (!stop) {
      open.push_back(std::make_unique<Attacker>(port));
      open.back()->StartConnect();
      ++attempts;
      if (open.size() > 300) open.pop_front();
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(3s);
  ExpectStillServing("a flood of connection attempts");
  stop = true;
  flood.join();
  std::printf("HOSTILE connection flood: %d attempts\n", attempts.load());
}

// Connections that never ask to be admitted, each starting a clipboard-sized message in
// fragments (half of them reliable, half unreliable) and sending on at the pace ENet allows:
// ENet sets the whole 32 MiB aside at a message's first fragment.
TEST_F(HostileE2e, FragmentsFromConnectionsThatNeverAskedHoldNoMemory) {
  constexpr int Connections = 28;
  const Bytes claim(32u << 20, 0x5A);  // one buffer, shared by every connection's message
  const long resting = ResidentKiB(server->Process().Pid());
  std::size_t dropped = 0;
  {
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < Connections; ++i) {
      attackers.push_back(std::make_unique<Attacker>(port));
      ASSERT_TRUE(attackers.back()->Connect());
    }
    for (int i = 0; i < Connections; ++i)
      attackers[i]->Send(4, claim,
                         ENET_PACKET_FLAG_NO_ALLOCATE |
                             (i % 2 == 0 ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
    const auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end)
      for (auto& attacker : attackers) attacker->Service(0);
    for (auto& attacker : attackers) dropped += attacker->Dropped() ? 1 : 0;
  }
  const long peak = PeakKiB(server->Process().Pid());
  std::printf("HOSTILE fragments before the handshake: %d connections, %zu dropped, peak %ld KiB, "
              "resting %ld KiB\n", Connections, dropped, peak, resting);
  EXPECT_LT(peak - resting, 64 * 1024) << "strangers' fragments made the server hold " << peak - resting << " KiB";
  ExpectStillServing("fragments of 32 MiB messages before the handshake");
}

// Connections that never ask to be admitted flood the server with unsequenced packets on
// the mouse channel while a real client comes: half of them empty, half whole mouse records
// (which a client may send while its user is asked about, at a user's pace).
TEST_F(HostileE2e, AFloodOfPacketsBeforeTheHandshakeCostsLittle) {
  constexpr int Connections = 28;
  const auto cpuTicks = [&] {
    std::ifstream stat("/proc/" + std::to_string(server->Process().Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < Connections; ++i) {
    attackers.push_back(std::make_unique<Attacker>(port));
    ASSERT_TRUE(attackers.back()->Connect());
  }
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  const long cpuBefore = cpuTicks();
  const auto start = std::chrono::steady_clock::now();
  const Bytes move(16, 0);  // a mouse record with no event in it
  std::thread flood([&] {
    while (!stop)
      for (std::size_t a = 0; a < attackers.size(); ++a) {
        for (int i = 0; i < 20 && attackers[a]->Connected(); ++i, ++sent)
          attackers[a]->Send(3, a % 2 == 0 ? Bytes{} : move, ENET_PACKET_FLAG_UNSEQUENCED);
        attackers[a]->Service(0);
      }
  });
  std::this_thread::sleep_for(2s);
  const auto asked = std::chrono::steady_clock::now();
  StartClient();
  const bool admitted = client->WaitForText("Handshake with: ", 30s);
  const auto admission = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::this_thread::sleep_for(1s);
  stop = true;
  flood.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(cpuTicks() - cpuBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::size_t dropped = 0;
  for (auto& attacker : attackers) dropped += attacker->Dropped() ? 1 : 0;
  attackers.clear();
  std::printf("HOSTILE empty packets and records before the handshake: %ld sent by %d connections (%zu dropped), "
              "server CPU %.2f s in %.2f s, real client admitted in %lld ms\n",
              sent.load(), Connections, dropped, cpu, seconds, static_cast<long long>(admission.count()));
  EXPECT_TRUE(admitted) << client->Output();
  EXPECT_EQ(dropped, static_cast<std::size_t>(Connections)) << "a flooding connection was kept";
  EXPECT_LT(cpu, 0.25 * seconds) << "the flood kept the server busy";
  EXPECT_LT(admission, 3s) << "the flood kept the real client waiting";
  ExpectStillServing("a flood of empty packets before the handshake");
}

TEST_F(HostileE2e, AFloodOfControlRecordsIsNotAmplified) {
  constexpr int Records = 2000;
  std::size_t answers = 0;
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    attacker.Pump(300ms);
    const std::size_t before = attacker.CountReceived(7);
    for (int i = 0; i < Records; ++i) {
      wire::ControlRecord record;
      const std::int32_t commands[] = {wire::SetBorder, wire::SetGreyOut, wire::SetClipLimit, wire::SetShareMouse,
                                       wire::SetOverwrite, wire::SetScreenMetric, 3, 13, -1};
      record.Command = commands[i % 9];
      record.Value = i % 2 == 0 ? 10 : 20;
      record.Flag = static_cast<std::uint8_t>(i % 2);
      const auto bytes = wire::Encode(record);
      attacker.Send(7, Bytes(bytes.begin(), bytes.end()));
      if (i % 100 == 99) attacker.Pump(10ms);
    }
    attacker.Pump(3s);
    answers = attacker.CountReceived(7) - before;
    EXPECT_LE(answers, static_cast<std::size_t>(Records)) << "more control records came back than were sent";
  }
  std::printf("HOSTILE control flood: %d records sent, %zu came back\n", Records, answers);
  ExpectStillServing("a flood of 2000 control records");
}

TEST_F(HostileE2e, ADataConnectionFromAnAddressNeverAdmittedIsClosed) {
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());  // admitted from 127.0.0.1
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: stranger.txt  ..."));
    const int stranger = ConnectTcp(port, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    const Bytes message = FileWhole(1, "stranger.txt", "from a stranger");
    SendAll(stranger, Frame(static_cast<std::int32_t>(message.size() + 4), message));
    EXPECT_TRUE(ClosedByServer(stranger, 5s)) << "the stranger's connection stayed open";
    ::close(stranger);
    EXPECT_TRUE(server->WaitForText("TCP ERROR No corresponding UDP peer found. Disconnecting now."));
    attacker.Pump(500ms);
    EXPECT_FALSE(fs::exists(target / "stranger.txt")) << "a stranger's frame was written";
  }
  ExpectStillServing("a data connection from an address never admitted");
}

// Another process on the client's address opens a data link of its own once the real
// client's is up, and reads what the server sends on it while the server's user sends a
// file to the client.
TEST_F(HostileE2e, ASecondDataLinkFromTheClientsAddressIsRefusedAndTheUsersFileGoesToTheClient) {
  ASSERT_TRUE(ClientLinked()) << client->Output();
  const TempDir source;
  const fs::path secret = fs::path(source.path) / "secret.txt";
  std::ofstream(secret) << "the user's secret: 4f1c 99a2 07be 31d5 c0de!!";  // 46 bytes
  const fs::path received = fs::path(clientFolder.path) / "received";
  fs::create_directories(received);

  const int second = ConnectTcp(port, "127.0.0.1");
  ASSERT_GE(second, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> taken{0};
  std::thread reader([&] {
    char bytes[65536];
    pollfd watch{second, POLLIN, 0};
    while (!stop && !closed) {
      if (::poll(&watch, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(second, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got > 0) taken += static_cast<std::size_t>(got);
      if (got == 0 || (got < 0 && errno != EAGAIN)) closed = true;
    }
  });
  EXPECT_TRUE(server->WaitForText("TCP ERROR No corresponding UDP peer found. Disconnecting now."))
      << "the second link was not refused";

  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/uri-list", FileUri(secret.string()) + "\r\n"));
  Driver drive{serverDisplay, clientDisplay};
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  {
    const XErrorsIgnored closing;
    ASSERT_TRUE(ChooseFolderPatiently(clientDisplay, "Select Target Directory for: secret.txt  ...", received.string()));
  }
  const bool arrived = WaitFor([&] { return SameBytes(secret, received / "secret.txt"); }, 20s);
  EXPECT_TRUE(arrived) << "the user's file did not reach the client\n" << client->Output();
  stop = true;
  reader.join();
  ::close(second);
  EXPECT_EQ(taken.load(), 0u) << "the second link was sent the user's data";
  EXPECT_TRUE(closed.load()) << "the second link stayed open";
  std::printf("HOSTILE second data link: %zu bytes sent to it, the file %s the client\n", taken.load(),
              arrived ? "reached" : "did NOT reach");
  drive.ReturnToServer();
  ExpectStillServing("a second data link from the client's address");
}

// While the server receives 8 files from its client, another process on the client's
// address keeps opening data links and sending forged FileWhole frames on them.
TEST_F(HostileE2e, ForgedFramesOnASecondDataLinkWhileEightFilesArriveChangeNothing) {
  ASSERT_TRUE(ClientLinked()) << client->Output();
  const TempDir source;
  const fs::path batch = fs::path(source.path) / "batch";
  fs::create_directories(batch);
  for (int i = 0; i < 8; ++i) MakeRandomFile(batch / ("part" + std::to_string(i) + ".bin"), 7, 40 + i);
  ASSERT_TRUE(CopyWithXclip(clientDisplay, "text/uri-list", FileUri(batch.string()) + "\r\n"));
  MoveTo(clientDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
  std::this_thread::sleep_for(150ms);
  MoveTo(clientDisplay, 0, ConnectedPair::Height / 2);
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(clientDisplay); }, 5s)) << "the client did not hand over";

  std::atomic<bool> stop{false};
  std::atomic<int> links{0};
  std::atomic<int> forged{0};
  std::thread forger([&] {
    std::int32_t counter = 0;
    while (!stop) {
      const int link = ConnectTcp(port, "127.0.0.1");
      if (link < 0) continue;
      ++links;
      for (int i = 0; i < 20 && !stop; ++i) {
        ++counter;
        const Bytes message = FileWhole(counter, i % 2 == 0 ? "forged.txt" : "batch\\forged" + std::to_string(i) + ".bin",
                                        "forged by the other process");
        SendAll(link, Frame(static_cast<std::int32_t>(message.size() + 4), message));
        ++forged;
        if (ClosedByServer(link, 20ms)) break;
      }
      ::close(link);
    }
  });
  Arrival arrival;
  {
    const XErrorsIgnored closing;
    const bool chosen = ChooseFolderPatiently(serverDisplay, "Select Target Directory for: batch  ...", target.string());
    EXPECT_TRUE(chosen) << "no folder chosen";
    if (chosen) WaitFor([&] { return (arrival = CheckArrival(batch, target / "batch")).whole == 8; }, 60s);
  }
  stop = true;
  forger.join();
  arrival = CheckArrival(batch, target / "batch");
  std::vector<std::string> forgedWritten;
  for (const auto& [name, kind] : Entries(target))
    if (name.find("forged") != std::string::npos) forgedWritten.push_back(name);
  EXPECT_TRUE(arrival.Complete()) << arrival.whole << " of 8 files arrived whole\n" << server->Output();
  EXPECT_TRUE(forgedWritten.empty()) << "a forged file was written: " << forgedWritten.front();
  std::printf("HOSTILE forged frames on second links: %d frames on %d links, %zu of 8 files arrived, "
              "%zu forged files written\n",
              forged.load(), links.load(), arrival.whole, forgedWritten.size());
  // The client's pointer comes back from the server.
  for (int i = 0; i < 60 && OverlayShown(clientDisplay); ++i) {
    MoveBy(clientDisplay, 40, 0);
    WaitFor([&] { return !OverlayShown(clientDisplay); }, 80ms);
  }
  ExpectStillServing("forged frames on a second data link");
}

TEST_F(HostileE2e, FramesWhoseLengthLiesCloseTheirConnectionOnly) {
  struct Lie {
    const char* name;
    std::int32_t length;
    std::size_t sent;  // message bytes that follow
    bool closed;       // the server must close it (else it waits for the rest)
  };
  const Lie lies[] = {
      {"zero", 0, 16, true},
      {"below its own header", 3, 16, true},
      {"the header alone", 4, 16, true},
      {"negative", -8, 16, true},
      {"past the largest frame", 8650753, 16, true},
      {"the largest int32", 0x7FFFFFFF, 16, true},
      {"more than it brings", 1000, 100, false},
  };
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: lie.bin  ..."));
    for (const Lie& lie : lies) {
      SCOPED_TRACE(lie.name);
      const int link = ConnectTcp(port, "127.0.0.1");
      ASSERT_GE(link, 0);
      attacker.Pump(100ms);
      Bytes message = FileWhole(1, "lie.bin", std::string(lie.sent, 'x'));
      message.resize(lie.sent);
      SendAll(link, Frame(lie.length, message));
      if (lie.closed) {
        EXPECT_TRUE(ClosedByServer(link, 5s)) << "the connection stayed open";
      } else {
        EXPECT_FALSE(ClosedByServer(link, 500ms));
      }
      ::close(link);
      attacker.Pump(300ms);
    }
    EXPECT_FALSE(fs::exists(target / "lie.bin")) << "a lying frame was written";
    EXPECT_TRUE(PartFiles(target).empty());
  }
  ExpectStillServing("frames with lying lengths");
}

TEST_F(HostileE2e, PathsThatClimbOutOrFollowPlantedLinksWriteNothingOutside) {
  fs::create_directory_symlink("../outside", target / "link");
  fs::create_symlink("../outside/victim.txt", target / "linkfile");
  const std::string absolute = (outside / "absolute.txt").string();
  const std::vector<std::string> folders = {"..\\up", "../up2", "/" + outside.string() + "/made", "link\\made",
                                            "ok\\..\\..\\climbed", "C:\\drive", "fine"};
  const std::vector<std::string> files = {"..\\escaped.txt", "../escaped2.txt", absolute, "link\\evil.txt",
                                          "link/evil2.txt", "linkfile", "fine\\..\\..\\outside\\x.txt",
                                          "", ".", "C:\\x.txt", "fine\\ok.txt"};
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    attacker.Send(5, wire::EncodeFileKindOnly(wire::FileKind::End));  // whatever is left of it
    attacker.Pump(1s);
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: paths  ...",
                              static_cast<std::int32_t>(files.size())));
    ASSERT_NO_FATAL_FAILURE(SendTree(attacker, folders, files));
  }
  EXPECT_TRUE(fs::is_symlink(target / "link")) << "the planted link was replaced";
  EXPECT_TRUE(fs::is_symlink(target / "linkfile")) << "the planted link was replaced";
  EXPECT_EQ(ReadWholeFile((target / "fine" / "ok.txt").string()), "written by the attacker")
      << "the one plain path was not written";
  ExpectStillServing("traversal and link paths");
}

TEST_F(HostileE2e, NamesWithControlCharactersAreNotCreatedAndLogOnOneLine) {
  const std::string forged = "UDP Connection accepted from: admin@trusted-laptop";
  const std::vector<std::string> folders = {"report\n" + forged, "tab\there", "fine"};
  const std::vector<std::string> files = {"evil\nname.txt", "esc\x1b[2Jape.txt", "bell\a.txt", "tab\there\\in.txt",
                                          "fine\\ok.txt"};
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: names  ...",
                              static_cast<std::int32_t>(files.size())));
    ASSERT_NO_FATAL_FAILURE(SendTree(attacker, folders, files));
  }
  std::size_t controlNames = 0;
  for (const auto& [name, kind] : Entries(target))
    controlNames += std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  EXPECT_EQ(controlNames, 0u) << "a name with a control character was created";
  EXPECT_EQ(ReadWholeFile((target / "fine" / "ok.txt").string()), "written by the attacker")
      << "the one plain name was not written";
  EXPECT_EQ(server->CountLines(forged), 0u) << "a received name forged a line of the log";
  EXPECT_TRUE(server->WaitForText("Skipped (a control character in its name): evil\xEF\xBF\xBDname.txt"))
      << "the skipped file is not logged as shown";
  EXPECT_TRUE(server->WaitForText("Folder not created (a control character in its name): tab\xEF\xBF\xBDhere"))
      << "the refused folder is not logged as shown";
  // Five of them are plain relative paths otherwise (the forged line's colon keeps "report" out).
  std::printf("HOSTILE names with control characters: %zu of 5 created\n", controlNames);
  ExpectStillServing("names with control characters");
}

TEST_F(HostileE2e, OffersAfterACancelAreRefusedWithoutADialog) {
  // A title of the sender's choosing: a line break in it, and far longer than any title
  // a sender builds (the prefix, four names of 255 bytes and their spaces, " ...": 1057 bytes).
  const std::string lure = "Tandrel security update:\nselect your home folder";
  const std::string title = lure + std::string(4000, 'x');
  std::string shown = "Tandrel security update:\xEF\xBF\xBDselect your home folder";
  shown += std::string(1057 - shown.size(), 'x');
  shown += " \xE2\x80\x94 Tandrel";  // the window system's title adds the program's name
  constexpr int Returns = 6;
  int reopened = 0;
  std::size_t refusals = 0;
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    const XErrorsIgnored closing;
    // Each offer, and whether its dialog came; a dialog that comes is cancelled by the user.
    auto offer = [&](std::chrono::milliseconds wait) {
      const std::size_t ends = attacker.CountReceived(5, 9);
      attacker.Send(5, FileOffer(title, 1));
      std::atomic<bool> answered{false};
      std::thread pump([&] {
        attacker.Pump(wait + 3s, [&] { return attacker.CountReceived(5, 9) > ends; });
        answered = true;
      });
      bool came = false;
      WaitFor([&] {
        for (Window dialog : ShownByUtf8Name(serverDisplay.X(), DefaultRootWindow(serverDisplay.X()), shown)) {
          came = true;
          std::this_thread::sleep_for(300ms);
          XSetInputFocus(serverDisplay.X(), dialog, RevertToParent, CurrentTime);
          Tap(serverDisplay, XK_Escape);
        }
        return answered.load() || came;
      }, wait);
      pump.join();
      return came;
    };
    ASSERT_TRUE(offer(10s)) << "the first offer's dialog did not come under its shown title";
    EXPECT_TRUE(serverDisplay.FindShownWindows(title).empty()) << "the raw title was shown";
    EXPECT_TRUE(WaitFor([&] { return ShownByUtf8Name(serverDisplay.X(), DefaultRootWindow(serverDisplay.X()), shown).empty(); }, 5s));
    ASSERT_TRUE(server->WaitForText("Offers from attacker@hostile are refused without asking for 60 s"));
    refusals = attacker.CountReceived(5, 9);
    for (int i = 0; i < Returns; ++i) reopened += offer(2s) ? 1 : 0;
    refusals = attacker.CountReceived(5, 9) - refusals;
  }
  EXPECT_EQ(reopened, 0) << "the dialog came back for the same peer";
  EXPECT_EQ(refusals, std::size_t{Returns}) << "an offer that came back was not answered with FileEnd";
  EXPECT_TRUE(server->WaitForText("Not accepted without asking: 1 file from attacker@hostile "
                                  "(an offer of theirs was cancelled less than 60 s ago)"));
  std::printf("HOSTILE offers after a cancel: the dialog reopened %d of %d times, %zu refused\n", reopened, Returns,
              refusals);
  ExpectStillServing("offers after a cancel");
}

TEST_F(HostileE2e, AStormOfOffersWhileATransferRunsOpensOneDialogAtMost) {
  const std::string title = "Select Target Directory for: storm.bin  ...";
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    ASSERT_TRUE(OfferAccepted(attacker, title));
    // A file of 100 chunks under way.
    wire::FileFirstChunk first;
    first.Counter = 1;
    first.Path = "storm.bin";
    first.ChunkCount = 100;
    const Bytes chunk(wire::FileChunkSize, 0x5A);
    first.Data = chunk;
    Bytes message;
    ASSERT_TRUE(wire::Encode(first, message));
    attacker.Send(5, message);
    attacker.Pump(1s);
    for (int i = 0; i < 500; ++i) {
      attacker.Send(5, FileOffer(title, 1));
      if (i % 50 == 49) attacker.Pump(20ms);
    }
    attacker.Pump(2s);
    const XErrorsIgnored closing;
    EXPECT_LE(serverDisplay.FindShownWindows(title).size(), 1u) << "dialogs stacked up";
    // The user closes what is open.
    for (Window dialog : serverDisplay.FindShownWindows(title)) {
      XSetInputFocus(serverDisplay.X(), dialog, RevertToParent, CurrentTime);
      Tap(serverDisplay, XK_Escape);
    }
    attacker.Pump(1s);
    EXPECT_FALSE(fs::exists(target / "storm.bin")) << "the cut-off file appeared under its final name";
  }
  EXPECT_TRUE(WaitFor([&] { return serverDisplay.FindShownWindows(title).empty(); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, 5s)) << "the cut-off file's temporary stayed";
  ExpectStillServing("a storm of 500 offers while a transfer runs");
}

TEST_F(HostileE2e, MessagesPastTheDeclaredCountsAreRefusedAndEndTheTransfer) {
  // An offer of 1 file followed by 30 FileWhole messages, each sent once the last was
  // answered; then a FileFirstChunk that claims 2 chunks followed by 40 more chunks.
  int wholeAnswered = 0;
  int chunksAnswered = 0;
  std::int64_t chunkedBytes = 0;
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: whole.bin  ..."));
    const std::string data(1 << 20, 'w');
    for (int i = 1; i <= 30 && attacker.CountReceived(5, 9) == 0; ++i)
      if (attacker.SendAndAwaitNext(FileWhole(i, "whole" + std::to_string(i) + ".bin", data))) ++wholeAnswered;
    EXPECT_GE(attacker.CountReceived(5, 9), 1u) << "the transfer did not end on the sender's side";
    EXPECT_TRUE(LogShows(attacker, "Receiving stopped, more files than the 1 offered, after 1 of 1 file"));

    attacker.Send(5, wire::EncodeFileKindOnly(wire::FileKind::End));  // whatever is left of it
    attacker.Pump(1s);
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: chunked.bin  ..."));
    const Bytes chunk(wire::FileChunkSize, 0x5A);
    wire::FileFirstChunk first;
    first.Counter = 1;
    first.Path = "chunked.bin";
    first.ChunkCount = 2;
    first.Data = chunk;
    Bytes message;
    ASSERT_TRUE(wire::Encode(first, message));
    ASSERT_TRUE(attacker.SendAndAwaitNext(message));
    const std::size_t ends = attacker.CountReceived(5, 9);
    for (int i = 0; i < 40 && attacker.CountReceived(5, 9) == ends; ++i) {
      ASSERT_TRUE(wire::Encode(wire::FileNextChunk{i + 2, chunk}, message));
      if (attacker.SendAndAwaitNext(message)) ++chunksAnswered;
    }
    for (const std::string& part : PartFiles(target)) chunkedBytes += static_cast<std::int64_t>(fs::file_size(target / part));
    EXPECT_GT(attacker.CountReceived(5, 9), ends) << "the transfer did not end on the sender's side";
    EXPECT_TRUE(LogShows(attacker, "Receiving stopped, more chunks than the 2 declared for chunked.bin"));
  }
  int written = 0;
  for (const auto& [name, kind] : Entries(target)) written += kind != "folder";
  std::printf("HOSTILE declared counts: %d of 30 whole files answered, %d files in the folder; "
              "%d of 40 chunks past the declared 2 answered, %lld bytes of them on disk\n",
              wholeAnswered, written, chunksAnswered, static_cast<long long>(chunkedBytes));
  EXPECT_EQ(wholeAnswered, 1) << "whole files past the offered count were taken";
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(fs::exists(target / "whole1.bin"));
  EXPECT_EQ(chunksAnswered, 0) << "chunks past the declared count were taken";
  EXPECT_LE(chunkedBytes, static_cast<std::int64_t>(wire::FileChunkSize));
  EXPECT_FALSE(fs::exists(target / "chunked.bin"));
  EXPECT_TRUE(WaitFor([&] { return PartFiles(target).empty(); }, 5s)) << "the refused file's temporary stayed";
  ExpectStillServing("counts past the declared ones");
}

TEST_F(HostileE2e, AFolderListBeyondItsBoundsIsRefusedAndItsMemoryGivenBack) {
  // One FileFolders message of 32.5 MB: three and a half million entries of 3 bytes.
  constexpr std::size_t ListBytes = 32'500'000;
  constexpr std::size_t EntryBytes = 4 + 3 + 4;
  const std::uint32_t entries = static_cast<std::uint32_t>((ListBytes - 12) / EntryBytes);
  Bytes list(12 + entries * EntryBytes, 0);
  Put32(list, 0, 3);
  Put32(list, 4, entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = 8 + i * EntryBytes;
    Put32(list, at, 3 + 4);
    list[at + 4] = 'a';
    list[at + 5] = '\\';
    list[at + 6] = 'b';
  }
  Put32(list, list.size() - 4, 1);
  // Paths past the bounds, one folder chain each: 5034 bytes (95 names of 52 bytes), a
  // 10000-level tree, and 1000 levels within 4096 bytes; then one folder that is fine.
  const std::vector<std::string> longNames(95, std::string(52, 'L'));
  const std::vector<std::string> deepNames(10000, "t");
  const std::vector<std::string> levelNames(1000, "v");
  auto join = [](const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names) path += (path.empty() ? "" : "\\") + name;
    return path;
  };
  const std::vector<std::string> bounded = {join(longNames), join(deepNames), join(levelNames), "fine\\ok"};
  long peak = 0, rssBefore = 0, rssAfter = 0;
  const pid_t pid = server->Process().Pid();
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: list  ..."));
    rssBefore = ResidentKiB(pid);
    const bool answered = attacker.SendAndAwaitNext(list, 60s);
    peak = PeakKiB(pid);
    EXPECT_FALSE(answered) << "the list of " << entries << " folders was taken";
    EXPECT_GE(attacker.CountReceived(5, 9), 1u) << "the transfer did not end on the sender's side";
    EXPECT_TRUE(LogShows(attacker, "Receiving stopped, more than 65536 folders in its list (" +
                                       std::to_string(entries) + ")"));
    // Given back once the transfer has ended.
    attacker.Pump(10s, [&] { return ResidentKiB(pid) < rssBefore + 8 * 1024; });
    rssAfter = ResidentKiB(pid);

    attacker.Send(5, wire::EncodeFileKindOnly(wire::FileKind::End));  // whatever is left of it
    attacker.Pump(1s);
    ASSERT_TRUE(OfferAccepted(attacker, "Select Target Directory for: paths  ..."));
    std::vector<std::string_view> views(bounded.begin(), bounded.end());
    Bytes message;
    ASSERT_TRUE(wire::Encode(wire::FileFolders{views, 1}, message));
    EXPECT_TRUE(attacker.SendAndAwaitNext(message)) << "the list with paths past the bounds was not answered";
    attacker.Send(5, wire::EncodeFileKindOnly(wire::FileKind::End));
    attacker.Pump(500ms);
  }
  const int longDepth = ChainDepth(target, longNames);
  const int deepDepth = ChainDepth(target, deepNames);
  const int levelDepth = ChainDepth(target, levelNames);
  std::printf("HOSTILE folder list: %u entries in %zu bytes: peak %ld KiB (%ld KiB at start), resident %ld KiB "
              "before, %ld KiB after; levels made of the 5034-byte path %d of 95, of the 10000-level tree %d, "
              "of the 1000-level path %d\n",
              entries, list.size(), peak, startPeak, rssBefore, rssAfter, longDepth, deepDepth, levelDepth);
  EXPECT_LT(peak - startPeak, 48 * 1024) << "the list was held beyond its own bytes";
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "the list's memory was not given back";
  EXPECT_EQ(longDepth, 0) << "a path past 4096 bytes was made";
  EXPECT_EQ(deepDepth, 0) << "a 10000-level tree was made";
  EXPECT_EQ(levelDepth, 0) << "a path of 1000 levels was made";
  EXPECT_TRUE(fs::is_directory(target / "fine" / "ok")) << "the folder within the bounds was not made";
  EXPECT_TRUE(server->WaitForText("Folder not created (its path would pass the system's 4096-byte limit)"));
  EXPECT_TRUE(server->WaitForText("Folder not created (more than 257 levels deep)"));
  ExpectStillServing("a folder list beyond its bounds");
}

TEST_F(HostileE2e, AClipboardThatClaimsAHundredMegabytesAndBringsAFewIsRefused) {
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    // One text entry of 100 MB with 16 bytes behind it; a registered format whose name
    // claims 100 MB; a count of four thousand million entries.
    Bytes text(4 + 8 + 16, 0x41);
    Put32(text, 0, 1);
    Put32(text, 4, 13);
    Put32(text, 8, 100u << 20);
    Bytes named(4 + 8 + 16, 0x42);
    Put32(named, 0, 1);
    Put32(named, 4, 2000);
    Put32(named, 8, 100u << 20);
    Bytes counted(4, 0xFF);
    for (const Bytes* claim : {&text, &named, &counted}) attacker.Send(4, *claim);
    attacker.Pump(1500ms);
  }
  ExpectStillServing("a 100 MB clipboard claim with a short body");
}

// An admitted peer types while the server's own user holds the input: left Shift, r, m,
// space and x with no hand-over before them. Nothing may arrive, nor stay down; once the
// peer hands its input over, its keys do arrive, and what it held comes up when it takes
// the input back.
TEST_F(HostileE2e, KeysWithoutAHandOverAreNotTyped) {
  RawWatcher watcher(serverDisplay.Name());
  std::size_t typed = 0;
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    attacker.Pump(300ms);
    KeyPresses(watcher);
    attacker.Send(2, KeyBytes(0xA0, 0x2A, false));  // left Shift, held
    for (const auto& [virtualKey, scanCode] : {std::pair{0x52, 0x13}, {0x4D, 0x32}, {0x20, 0x39}, {0x58, 0x2D}}) {
      attacker.Send(2, KeyBytes(static_cast<std::uint8_t>(virtualKey), static_cast<std::uint8_t>(scanCode), false));
      attacker.Send(2, KeyBytes(static_cast<std::uint8_t>(virtualKey), static_cast<std::uint8_t>(scanCode), true));
    }
    attacker.Pump(1s);
    typed = KeyPresses(watcher);
    EXPECT_EQ(typed, 0u) << "keys of a peer that does not hold the input were typed";
    EXPECT_FALSE(KeyDown(serverDisplay, XK_Shift_L)) << "the peer's Shift is down";

    // Handed over, the same peer's keys are typed, those that overtook the hand-over by
    // a tenth of a second too (as under loss, each channel keeping its own order), but
    // none of those refused above; the Shift it holds comes up when it takes the input back.
    attacker.Send(2, KeyBytes(0xA0, 0x2A, false));
    attacker.Send(2, KeyBytes(0x52, 0x13, false));
    attacker.Pump(100ms);
    attacker.Send(1, PointerBytes(true));
    attacker.Send(2, KeyBytes(0x52, 0x13, true));
    attacker.Pump(1s);
    EXPECT_EQ(KeyPresses(watcher), 2u) << "the keys of a peer that handed its input over were not typed as sent";
    EXPECT_TRUE(KeyDown(serverDisplay, XK_Shift_L));
    attacker.Send(1, PointerBytes(false));
    attacker.Pump(1s);
    EXPECT_FALSE(KeyDown(serverDisplay, XK_Shift_L)) << "the Shift stayed down after the input came back";
  }
  std::printf("HOSTILE keys without a hand-over: %zu of 5 presses typed\n", typed);
  ExpectStillServing("keys without a hand-over");
}

// An admitted peer pushes a clipboard while the server's own user works, and asks for the
// server's clipboard as the user copies things. Neither may happen; a clipboard that
// follows a hand-over is still taken, and a request is answered while the server's input
// is forwarded to the peer.
TEST_F(HostileE2e, AClipboardIsTakenAndGivenOnlyAroundAHandOver) {
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "UTF8_STRING", "the user's own"));
  int pushesTaken = 0;
  std::size_t requestsAnswered = 0;
  {
    Attacker attacker(port);
    ASSERT_TRUE(attacker.Connect());
    ASSERT_TRUE(attacker.Handshake());
    attacker.Pump(300ms);
    attacker.Send(4, ClipboardText("pushed at any moment"));
    attacker.Pump(1s);
    pushesTaken += PasteWithXclip(serverDisplay, "UTF8_STRING") == "pushed at any moment" ? 1 : 0;
    // A pointer record that hands nothing over (the input is not the peer's to take back).
    attacker.Send(1, PointerBytes(false));
    attacker.Send(4, ClipboardText("pushed behind no hand-over"));
    attacker.Pump(1s);
    pushesTaken += PasteWithXclip(serverDisplay, "UTF8_STRING") == "pushed behind no hand-over" ? 1 : 0;
    EXPECT_EQ(PasteWithXclip(serverDisplay, "UTF8_STRING"), "the user's own") << "a pushed clipboard was taken";

    const std::size_t before = attacker.CountReceived(4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(CopyWithXclip(serverDisplay, "UTF8_STRING", "copied by the user " + std::to_string(i)));
      attacker.Send(8, Bytes{5, 0, 0, 0});
      attacker.Pump(700ms);
    }
    requestsAnswered = attacker.CountReceived(4) - before;
    EXPECT_EQ(requestsAnswered, 0u) << "the clipboard was given while the input was here";

    // Right after a hand-over one clipboard is taken, and only one.
    attacker.Send(1, PointerBytes(true));
    attacker.Send(4, ClipboardText("with the hand-over"));
    attacker.Pump(1s);
    EXPECT_EQ(PasteWithXclip(serverDisplay, "UTF8_STRING"), "with the hand-over");
    attacker.Send(4, ClipboardText("a second one"));
    attacker.Pump(1s);
    EXPECT_EQ(PasteWithXclip(serverDisplay, "UTF8_STRING"), "with the hand-over") << "a second push was taken";

    // The server's user crosses to the peer: its clipboard goes along, and a request is
    // answered while the input is there.
    MoveTo(serverDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
    std::this_thread::sleep_for(150ms);
    MoveTo(serverDisplay, ConnectedPair::Width - 1, ConnectedPair::Height / 2);
    ASSERT_TRUE(WaitFor([&] { return OverlayShown(serverDisplay); }, 5s)) << "no crossing to the peer";
    attacker.Pump(500ms);
    ASSERT_TRUE(CopyWithXclip(serverDisplay, "UTF8_STRING", "copied while over there"));
    const std::size_t forwarding = attacker.CountReceived(4);
    attacker.Send(8, Bytes{5, 0, 0, 0});
    attacker.Pump(3s, [&] { return attacker.CountReceived(4) > forwarding; });
    EXPECT_GT(attacker.CountReceived(4), forwarding) << "a request was not answered while the input was forwarded";
  }
  std::printf("HOSTILE clipboard at any moment: %d of 2 pushes taken, %zu of 3 requests answered\n", pushesTaken,
              requestsAnswered);
  ExpectStillServing("a clipboard pushed and pulled at any moment");
}

}  // namespace
}  // namespace tandrel::e2e
