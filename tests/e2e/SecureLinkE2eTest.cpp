// A paired server and client on two displays with someone in the middle on loopback (a
// relay that keeps every datagram and TCP byte, and may change, replay and reorder what it
// passes): a password typed across, a clipboard text and a file's bytes arrive and none of
// them is in the capture; a changed or replayed packet is dropped and nothing it carries is
// acted on, a few of them leave the connection up and a long run of them ends it; the
// client's side of a whole session sent again from elsewhere is admitted to nothing.
// A peer of the plain wire is still admitted, in plaintext and said so, unless the server
// takes encrypted connections only.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "e2e/Harness.h"
#include "e2e/TransferChecks.h"
#include "input/KeyMap.h"
#include "net/Channels.h"
#include "support/CaptureRelay.h"
#include "wire/HandshakeRecord.h"
#include "wire/KeyRecord.h"

namespace tandrel::e2e {
namespace {

using testing::CaptureRelay;
using Bytes = CaptureRelay::Bytes;
using Direction = CaptureRelay::Direction;

// Password-like: letters and digits, no key twice in a row.
const std::string Password = "k4ngaroo7wharf9jetsam";

// The first two bytes of the key record each character of `text` is sent as (its
// virtual-key code and scan code), as the keyboard of `display` types it.
std::vector<std::array<std::uint8_t, 2>> KeyRecordsOf(VirtualDisplay& display, const std::string& text) {
  std::vector<std::array<std::uint8_t, 2>> records;
  for (const char c : text) {
    const KeySym symbol = XStringToKeysym(std::string(1, c).c_str());
    const KeyCode code = XKeysymToKeycode(display.X(), symbol);
    records.push_back({input::VirtualKeyOfKey(code, static_cast<std::uint32_t>(symbol)),
                       input::ScanCodeOfKeycode(code).code});
  }
  return records;
}

// Whether `capture` holds the records in their order, each within `gap` bytes of the one
// before: how typing shows in a plaintext capture (a press and a release a record each,
// with the other side's acknowledgements between them).
bool HoldsKeyRecords(const Bytes& capture, const std::vector<std::array<std::uint8_t, 2>>& records,
                     std::size_t gap = 256) {
  if (records.empty() || capture.size() < 2) return false;
  auto at = [&](std::size_t i, const std::array<std::uint8_t, 2>& r) { return capture[i] == r[0] && capture[i + 1] == r[1]; };
  for (std::size_t start = 0; start + 1 < capture.size(); ++start) {
    if (!at(start, records[0])) continue;
    std::size_t here = start, matched = 1;
    for (; matched < records.size(); ++matched) {
      std::size_t next = here + 1;
      const std::size_t end = std::min(capture.size() - 1, here + gap);
      while (next < end && !at(next, records[matched])) ++next;
      if (next >= end) break;
      here = next;
    }
    if (matched == records.size()) return true;
  }
  return false;
}

bool Holds(const Bytes& capture, std::span<const std::uint8_t> needle) {
  return std::search(capture.begin(), capture.end(), needle.begin(), needle.end()) != capture.end();
}
bool Holds(const Bytes& capture, const std::string& needle) {
  return Holds(capture, std::span(reinterpret_cast<const std::uint8_t*>(needle.data()), needle.size()));
}

// An ASCII text as a clipboard carries it: UTF-16LE.
Bytes Utf16(const std::string& text) {
  Bytes bytes;
  for (const char c : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  return bytes;
}

Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class SecureLinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.clientPortFor = [this](std::uint16_t serverPort) {
      relay = std::make_unique<CaptureRelay>(serverPort);
      return relay->Port();
    };
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(pair.server->WaitForText("The connection is encrypted; the client's key: ")) << pair.server->Output();
    ASSERT_TRUE(pair.client->WaitForText("The connection is encrypted; the server's key: ")) << pair.client->Output();
    fs::create_directories(target);
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "SERVER:\n%s\nCLIENT:\n%s\n", pair.server->Output().c_str(), pair.client->Output().c_str());
  }

  // Types `text` on the server while its input is forwarded; the presses the client's
  // display saw meanwhile, by key code.
  std::vector<int> TypeAcross(const std::string& text, std::chrono::milliseconds settle = 1500ms) {
    RawWatcher watch(pair.clientDisplay.Name());
    TypeText(pair.serverDisplay, text);
    std::vector<int> pressed;
    const auto end = std::chrono::steady_clock::now() + settle;
    watch.WaitFor([&](const RawWatcher::Event& e) {
      if (e.type == XI_RawKeyPress) pressed.push_back(e.detail);
      return std::chrono::steady_clock::now() > end;
    }, settle);
    for (const auto& e : watch.Drain())
      if (e.type == XI_RawKeyPress) pressed.push_back(e.detail);
    return pressed;
  }
  std::vector<int> KeycodesOf(VirtualDisplay& display, const std::string& text) {
    std::vector<int> codes;
    for (const char c : text) codes.push_back(XKeysymToKeycode(display.X(), XStringToKeysym(std::string(1, c).c_str())));
    return codes;
  }
  bool ClientPastes(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return PasteWithXclip(pair.clientDisplay, "UTF8_STRING") == text; }, limit);
  }

  ConnectedPair pair;
  std::unique_ptr<CaptureRelay> relay;
  Driver drive{pair.serverDisplay, pair.clientDisplay};
  const XErrorsIgnored vanishingWindows;
  TempDir source;
  const std::string target = pair.clientFolder.path + "/received";
};

TEST_F(SecureLinkE2e, TheCaptureHoldsNoTypedTextClipboardTextOrFileBytes) {
  const std::string clipboard = "the clipboard's secret: swordfish-" + std::to_string(::getpid());
  const fs::path file = fs::path(source.path) / "secret.bin";
  MakeRandomFile(file, 1, 26);
  const Bytes fileBytes = FileBytes(file);
  const std::span<const std::uint8_t> slice(fileBytes.data() + 300000, 32);

  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  EXPECT_EQ(TypeAcross(Password), KeycodesOf(pair.clientDisplay, Password)) << "the password did not arrive";

  ASSERT_TRUE(drive.ReturnToServer());
  ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "UTF8_STRING", clipboard));
  ASSERT_TRUE(drive.CrossFromServer());
  EXPECT_TRUE(ClientPastes(clipboard)) << "the clipboard did not arrive";

  ASSERT_TRUE(drive.ReturnToServer());
  ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "text/uri-list", FileUri(file.string()) + "\r\n"));
  ASSERT_TRUE(drive.CrossFromServer());
  ASSERT_TRUE(ChooseFolderPatiently(pair.clientDisplay, "Select Target Directory for: secret.bin  ...", target));
  const fs::path arrived = fs::path(target) / "secret.bin";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(arrived) && FileBytes(arrived) == fileBytes; }, 30s))
      << "the file did not arrive whole";

  const Bytes capture = relay->Everything();
  const auto records = KeyRecordsOf(pair.serverDisplay, Password);
  // The searches find each of them where they travel in plaintext: the key records one
  // after another with a little between, the text, the file's bytes.
  Bytes plain(40, 0xEE);
  for (const auto& record : records) {
    for (bool down : {true, false}) {
      const auto bytes = wire::Encode(wire::KeyRecord{record[0], record[1], 0, down ? 0u : 0x80000000u});
      plain.insert(plain.end(), bytes.begin(), bytes.end());
      plain.insert(plain.end(), 60, 0xEE);
    }
  }
  const Bytes clipboardOnTheWire = Utf16(clipboard);
  plain.insert(plain.end(), clipboardOnTheWire.begin(), clipboardOnTheWire.end());
  plain.insert(plain.end(), fileBytes.begin(), fileBytes.end());
  ASSERT_TRUE(HoldsKeyRecords(plain, records) && Holds(plain, clipboardOnTheWire) && Holds(plain, slice));

  const bool keys = HoldsKeyRecords(capture, records) || Holds(capture, Password);
  const bool text = Holds(capture, clipboard) || Holds(capture, clipboardOnTheWire);
  const bool bytes = Holds(capture, slice);
  EXPECT_FALSE(keys) << "the typed text is in the capture";
  EXPECT_FALSE(text) << "the clipboard text is in the capture";
  EXPECT_FALSE(bytes) << "the file's bytes are in the capture";
  const auto datagrams = relay->Datagrams();
  const std::size_t tcp = relay->Stream(Direction::ToServer).size() + relay->Stream(Direction::ToClient).size();
  EXPECT_GT(tcp, fileBytes.size()) << "the file did not cross the relay's data link";
  std::printf("SECURE capture: %zu datagrams, %zu bytes of them; %zu TCP bytes; found: typed text %s, clipboard "
              "text %s, file slice %s\n",
              datagrams.size(), capture.size() - tcp, tcp, keys ? "YES" : "no", text ? "YES" : "no", bytes ? "YES" : "no");
}

// Flips one byte in the last message a datagram carries, on any of `channels`; true when it did.
bool FlipInMessage(Bytes& datagram, std::initializer_list<std::uint8_t> channels) {
  const auto messages = CaptureRelay::MessagesIn(datagram);
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (std::find(channels.begin(), channels.end(), message->channel) == channels.end()) continue;
    datagram[message->at + message->size / 2] ^= 0x20;
    return true;
  }
  return false;
}
bool Carries(const Bytes& datagram, std::uint8_t channel) {
  const auto messages = CaptureRelay::MessagesIn(datagram);
  return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.channel == channel; });
}

TEST_F(SecureLinkE2e, ChangedAndReplayedPacketsAreDroppedAndALongRunOfThemEndsTheConnection) {
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  MoveBy(pair.serverDisplay, 200, 0);  // well away from the edge back
  // A few scattered: every 6th move to the client changed (at most 8), and each datagram
  // with a key in it followed by the one with a key from two before, played again.
  std::atomic<int> changed{0}, replayed{0};
  std::vector<Bytes> keyDatagrams;
  int moves = 0;
  relay->SetHook([&](Direction direction, Bytes& datagram, std::vector<Bytes>& after) {
    if (direction != Direction::ToClient) return;
    if (Carries(datagram, net::ChannelMouse) && ++moves % 6 == 0 && changed < 8 &&
        FlipInMessage(datagram, {net::ChannelMouse}))
      ++changed;
    if (Carries(datagram, net::ChannelKey)) {
      keyDatagrams.push_back(datagram);
      if (keyDatagrams.size() >= 3) {
        after.push_back(keyDatagrams[keyDatagrams.size() - 3]);
        ++replayed;
      }
    }
  });
  for (int i = 0; i < 120; ++i) {
    MoveBy(pair.serverDisplay, i % 20 < 10 ? 3 : -3, 0);
    std::this_thread::sleep_for(5ms);
  }
  const std::string typed = "replay4me";
  EXPECT_EQ(TypeAcross(typed), KeycodesOf(pair.clientDisplay, typed)) << "a key was lost or typed again";
  relay->SetHook({});
  EXPECT_GE(changed, 4);
  EXPECT_GT(replayed, 10);
  EXPECT_EQ(TypeAcross("ok"), KeycodesOf(pair.clientDisplay, "ok")) << "the connection did not stay";
  EXPECT_EQ(pair.client->Output().find("failed their check"), std::string::npos);
  EXPECT_EQ(pair.client->CountLines("Disconnected"), 0u);

  // A long run: from now on every message either way is changed, and the client's user
  // takes the input to the server, types and has copied a text. Nothing typed arrives,
  // the server's clipboard stays, and the server ends the connection.
  ASSERT_TRUE(drive.ReturnToServer());
  const std::string before = "the server's own";
  ASSERT_TRUE(CopyWithXclip(pair.serverDisplay, "UTF8_STRING", before));
  ASSERT_TRUE(CopyWithXclip(pair.clientDisplay, "UTF8_STRING", "planted by nobody"));
  std::atomic<int> changedToServer{0}, changedToClient{0};
  relay->SetHook([&](Direction direction, Bytes& datagram, std::vector<Bytes>&) {
    auto& count = direction == Direction::ToServer ? changedToServer : changedToClient;
    for (const auto& message : CaptureRelay::MessagesIn(datagram)) {
      datagram[message.at + message.size / 2] ^= 0x20;
      ++count;
    }
  });
  RawWatcher serverKeys(pair.serverDisplay.Name());
  MoveTo(pair.clientDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
  std::this_thread::sleep_for(150ms);
  MoveTo(pair.clientDisplay, 0, ConnectedPair::Height / 2);
  const std::string line = "failed their check, disconnected";
  for (int i = 0; i < 40 && pair.server->Output().find(line) == std::string::npos; ++i) {
    TypeText(pair.clientDisplay, "zq");
    MoveBy(pair.clientDisplay, i % 2 == 0 ? -2 : 2, 0);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(pair.server->WaitForText(line, 20s)) << "the run of failures did not end the connection";
  EXPECT_TRUE(pair.client->WaitForLine("Disconnected", 20s));
  std::size_t pressed = 0;
  for (const auto& event : serverKeys.Drain()) pressed += event.type == XI_RawKeyPress ? 1 : 0;
  EXPECT_EQ(pressed, 0u) << "changed keys were typed on the server";
  EXPECT_EQ(PasteWithXclip(pair.serverDisplay, "UTF8_STRING"), before) << "a changed clipboard was taken";
  std::printf("SECURE tampering: %d changed and %d replayed datagrams dropped with the connection up; then %d to the "
              "server and %d to the client changed before the server ended the connection\n",
              changed.load(), replayed.load(), changedToServer.load(), changedToClient.load());
}

// A changed reliable packet was acknowledged by ENet and never comes again, and every later
// one on its channel counts on it: whatever is typed after a changed key would be lost while
// the moves keep the connection up. The connection ends at once instead.
TEST_F(SecureLinkE2e, AChangedReliablePacketEndsTheConnectionAtOnce) {
  ASSERT_TRUE(drive.CrossFromServer()) << "no crossing";
  MoveBy(pair.serverDisplay, 200, 0);
  std::atomic<int> changed{0};
  relay->SetHook([&](Direction direction, Bytes& datagram, std::vector<Bytes>&) {
    if (direction == Direction::ToClient && changed == 0 && FlipInMessage(datagram, {net::ChannelKey})) ++changed;
  });
  RawWatcher watch(pair.clientDisplay.Name());
  Tap(pair.serverDisplay, XK_a);
  const auto typed = std::chrono::steady_clock::now();
  // The user goes on typing and moving.
  bool ended = false;
  for (int i = 0; i < 60 && !ended; ++i) {
    Tap(pair.serverDisplay, XK_b);
    MoveBy(pair.serverDisplay, i % 2 == 0 ? 3 : -3, 0);
    std::this_thread::sleep_for(20ms);
    ended = pair.client->CountLines("Disconnected") > 0;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(ended) << "the connection stayed up with its key channel broken";
  EXPECT_TRUE(pair.client->WaitForText("failed its check, disconnected", 1s));
  const KeyCode a = XKeysymToKeycode(pair.clientDisplay.X(), XK_a);
  const KeyCode b = XKeysymToKeycode(pair.clientDisplay.X(), XK_b);
  int later = 0;
  for (const auto& event : watch.Drain()) {
    EXPECT_FALSE(event.type == XI_RawKeyPress && event.detail == a) << "the changed key was typed";
    later += event.type == XI_RawKeyPress && event.detail == b ? 1 : 0;
  }
  std::printf("SECURE one changed key: %s %lld ms after it; keys typed after it that arrived: %d\n",
              ended ? "the connection ended" : "the connection still up", static_cast<long long>(took.count()), later);
}

// A peer that speaks only the plain wire: a client that never announces the secure link,
// known to the server by its ConnectID alone.
class PlainPeer {
 public:
  explicit PlainPeer(std::uint16_t port) : port_(port) {
    static const bool initialized = enet_initialize() == 0;
    (void)initialized;
    host_ = enet_host_create(nullptr, 1, net::ChannelCount, 0, 0);
  }
  ~PlainPeer() {
    if (peer_ != nullptr && connected_) {
      enet_peer_disconnect_now(peer_, 0);
      enet_host_flush(host_);
    }
    if (host_ != nullptr) enet_host_destroy(host_);
  }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  bool Connect() {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port_;
    peer_ = enet_host_connect(host_, &address, net::ChannelCount, 0);
    Pump(3s, [&] { return connected_; });
    return connected_;
  }
  void Send(std::uint8_t channel, const Bytes& bytes, std::uint32_t flags) {
    if (!connected_) return;
    enet_peer_send(peer_, channel, enet_packet_create(bytes.data(), bytes.size(), flags));
    enet_host_flush(host_);
  }
  // Connects and asks to be admitted as the server's right-hand client; the answer's kind,
  // or none.
  std::optional<std::int32_t> Ask(std::uint32_t connectId) {
    if (!Connect()) return std::nullopt;
    wire::HandshakeRecord request;
    request.Kind = wire::HandshakeRequest;
    request.Side = wire::HandshakeSideRight;
    request.Metric = 100;
    request.ConnectID = connectId;
    request.SetLabel("plain@peer");
    const auto bytes = wire::Encode(request);
    enet_peer_send(peer_, net::ChannelHandshake, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    std::optional<std::int32_t> kind;
    Pump(5s, [&] {
      for (const auto& [channel, data] : received_) {
        wire::HandshakeRecord answer;
        if (channel == net::ChannelHandshake && wire::Decode(data, answer)) kind = answer.Kind;
      }
      return kind.has_value() || !connected_;
    });
    return kind;
  }
  void Pump(std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      ENetEvent event;
      if (enet_host_service(host_, &event, 5) <= 0) continue;
      if (event.type == ENET_EVENT_TYPE_CONNECT) connected_ = true;
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) connected_ = false;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        received_.push_back({event.channelID, Bytes(event.packet->data, event.packet->data + event.packet->dataLength)});
        enet_packet_destroy(event.packet);
      }
    }
  }
  // The key records received so far, in plaintext as the wire has them.
  std::vector<wire::KeyRecord> Keys() const {
    std::vector<wire::KeyRecord> keys;
    for (const auto& [channel, data] : received_) {
      wire::KeyRecord key;
      if (channel == net::ChannelKey && data.size() == wire::KeyRecord::Size && wire::Decode(data, key)) keys.push_back(key);
    }
    return keys;
  }
  bool Connected() const { return connected_; }

 private:
  std::uint16_t port_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool connected_ = false;
  std::vector<std::pair<int, Bytes>> received_;
};

// The client's datagrams of a whole session, from its connection to its goodbye, typing on
// the server on the way, sent to the server again from another socket once the client has
// gone, and then its messages over a connection of their own: nothing is admitted and
// nothing is typed (the old key exchange fails against the server's new one).
TEST_F(SecureLinkE2e, TheClientsSideOfAWholeSessionSentAgainIsAdmittedToNothing) {
  MoveTo(pair.clientDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
  std::this_thread::sleep_for(150ms);
  MoveTo(pair.clientDisplay, 0, ConnectedPair::Height / 2);
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(pair.clientDisplay); }, 5s)) << "no hand-over to the server";
  ASSERT_TRUE(WaitUntilForwarding(pair.clientDisplay, pair.serverDisplay));
  {
    RawWatcher watch(pair.serverDisplay.Name());
    TypeText(pair.clientDisplay, "session");
    const KeyCode n = XKeysymToKeycode(pair.serverDisplay.X(), XK_n);
    ASSERT_TRUE(watch.WaitFor([&](const RawWatcher::Event& e) { return e.type == XI_RawKeyPress && e.detail == n; }))
        << "the typing did not reach the server";
  }
  pair.client->Process().Signal(SIGTERM);
  ASSERT_EQ(pair.client->Process().Wait(10s), 0);
  ASSERT_TRUE(pair.server->WaitForText("Disconnected", 10s)) << "the server did not see the client go";

  std::vector<Bytes> session;
  for (const auto& datagram : relay->Datagrams())
    if (datagram.direction == Direction::ToServer) session.push_back(datagram.bytes);
  const std::string admitted = "UDP Connection accepted from: ";
  const std::size_t admissions = pair.server->CountLines(admitted + "root@e2e");
  const std::string before = pair.server->Output();
  RawWatcher watch(pair.serverDisplay.Name());
  const std::size_t answers = CaptureRelay::Replay(pair.serverPort, session);
  std::this_thread::sleep_for(2s);
  std::size_t pressed = 0;
  for (const auto& event : watch.Drain()) pressed += event.type == XI_RawKeyPress ? 1 : 0;
  EXPECT_EQ(pressed, 0u) << "the replay typed on the server";
  EXPECT_EQ(pair.server->CountLines(admitted + "root@e2e"), admissions) << "the replay was admitted";
  EXPECT_EQ(pair.server->Output().find("The connection is encrypted", before.size()), std::string::npos);
  EXPECT_TRUE(pair.server->Process().Running());
  // The same session's messages, each as the client sent it (its request, its part of the
  // key exchange, its sealed keys), over a connection of their own.
  PlainPeer replay(pair.serverPort);
  ASSERT_TRUE(replay.Connect());
  std::size_t messages = 0;
  for (const Bytes& datagram : session) {
    for (const auto& message : CaptureRelay::MessagesIn(datagram)) {
      const bool reliable = message.command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE;
      if (!reliable && message.command != ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) continue;
      replay.Send(message.channel, Bytes(datagram.begin() + message.at, datagram.begin() + message.at + message.size),
                  reliable ? net::PacketFlagsReliable : net::PacketFlagsUnsequenced);
      ++messages;
      replay.Pump(10ms);
    }
  }
  replay.Pump(2s, [&] { return !replay.Connected(); });
  for (const auto& event : watch.Drain()) pressed += event.type == XI_RawKeyPress ? 1 : 0;
  EXPECT_GT(messages, 10u);
  EXPECT_EQ(pressed, 0u) << "the replayed messages typed on the server";
  EXPECT_EQ(pair.server->CountLines(admitted + "root@e2e"), admissions) << "the replayed messages were admitted";
  EXPECT_FALSE(replay.Connected()) << "the replayed messages' connection was kept";
  EXPECT_NE(pair.server->Output().find("The key exchange with 127.0.0.1 failed, disconnected", before.size()),
            std::string::npos);
  EXPECT_TRUE(pair.server->Process().Running());
  std::printf("SECURE replay: %zu datagrams of the client's session sent again (%zu answers), then its %zu messages; "
              "the server's log after them:\n%s",
              session.size(), answers, messages, pair.server->Output().substr(before.size()).c_str());
}

TEST(SecureLinkPlainWireE2e, APlainPeerIsServedInPlaintextSaidSoUnlessEncryptedOnly) {
  for (const bool encryptedOnly : {false, true}) {
    SCOPED_TRACE(encryptedOnly ? "encrypted only" : "by default");
    VirtualDisplay display("1024x768x24");
    ASSERT_TRUE(display.Ready());
    XChangePointerControl(display.X(), True, True, 1, 1, 0);
    TempDir folder;
    SeedSettings(folder.path, 1111, {}, encryptedOnly ? "EncryptedOnly=dword:1\n" : "", {3333});
    const std::uint16_t port = testing::FreePort();
    Program server(display, folder.path, {"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    ASSERT_TRUE(server.WaitForLine("Accepting connections")) << server.Output();
    PlainPeer peer(port);
    const auto answer = peer.Ask(3333);
    if (!encryptedOnly) {
      ASSERT_EQ(answer, std::optional<std::int32_t>(wire::HandshakeAccepted)) << server.Output();
      EXPECT_TRUE(server.WaitForLine("This connection is not encrypted: the client does not offer encryption"))
          << server.Output();
      // Served as before: the server's input crosses, its keys in plaintext.
      MoveTo(display, 512, 384);
      std::this_thread::sleep_for(150ms);
      MoveTo(display, 1023, 384);
      peer.Pump(1s);
      Tap(display, XK_a);
      const KeyCode a = XKeysymToKeycode(display.X(), XK_a);
      peer.Pump(3s, [&] { return peer.Keys().size() >= 2; });
      const auto keys = peer.Keys();
      ASSERT_FALSE(keys.empty()) << "no key reached the plain peer";
      EXPECT_EQ(keys[0].VirtualKey, input::VirtualKeyOfKey(a, XK_a));
      EXPECT_EQ(keys[0].ScanCode, input::ScanCodeOfKeycode(a).code);
    } else {
      EXPECT_NE(answer, std::optional<std::int32_t>(wire::HandshakeAccepted));
      EXPECT_TRUE(server.WaitForLine(
          "Rejected connection to: plain@peer, which does not encrypt (\"Encrypted connections only\" is set)"))
          << server.Output();
      EXPECT_EQ(server.Output().find("UDP Connection accepted from"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tandrel::e2e
