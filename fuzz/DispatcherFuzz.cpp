// One computer on the test platform, fed by a hostile peer over real ENet and TCP on
// loopback: a script taken from the input sends packets on any channel, well-formed
// records with chosen fields, file messages, data-link frames, connects and disconnects,
// moves the clock, and presses Abort or Disconnect here, before and after the handshake,
// with this computer as the server or as the client (the first byte chooses).
//
// Checked throughout and at the end:
// - nothing the peer sends acts here before a handshake was done: no key or button
//   injected, no clipboard written, no folder asked for;
// - this computer sends nothing but handshake records to a peer it has not accepted;
// - once the peer is gone, no key or button is left down and no transfer is running;
// - every received packet is released;
// - every file-system call of the transfer names plain components, and nothing appears
//   on disk outside the chosen target folder and the settings folder;
// - no crash, no undefined behaviour, no leak (the sanitizers).
#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/App.h"
#include "net/Channels.h"
#include "platform/fake/FakePlatform.h"
#include "wire/ByteWriter.h"
#include "wire/FileMessages.h"
#include "wire/HandshakeRecord.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A broken invariant names its line before the abort that libFuzzer reports.
#define Require(condition) RequireAt(condition, #condition, __LINE__)
void RequireAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken at line %d: %s\n", line, text);
  std::abort();
}

// A path component that stays inside its folder.
bool PlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
void RequirePlain(const std::vector<std::string>& components) {
  for (const std::string& component : components) Require(PlainComponent(component));
}

// The target folder as the transfer sees it, with every path it names checked.
class CheckedFolder final : public platform::TargetFolder {
 public:
  explicit CheckedFolder(std::unique_ptr<platform::TargetFolder> real) : real_(std::move(real)) {}
  bool MakeFolders(const std::vector<std::string>& components) override {
    RequirePlain(components);
    return real_->MakeFolders(components);
  }
  platform::EntryKind Look(const std::vector<std::string>& components, std::int64_t& date) override {
    RequirePlain(components);
    return real_->Look(components, date);
  }
  std::int64_t FreeSpace(const std::vector<std::string>& components) override {
    RequirePlain(components);
    return real_->FreeSpace(components);
  }
  std::unique_ptr<platform::PartFile> CreatePart(const std::vector<std::string>& components,
                                                 std::string& error) override {
    RequirePlain(components);
    return real_->CreatePart(components, error);
  }

 private:
  std::unique_ptr<platform::TargetFolder> real_;
};

class CheckedFiles final : public platform::FileStore {
 public:
  CheckedFiles(platform::FileStore& real, std::string target) : real_(real), target_(std::move(target)) {}
  bool IsFolder(const std::string& path) override { return real_.IsFolder(path); }
  void ListTree(const std::string& folder, std::vector<std::string>& folders, std::vector<std::string>& files,
                std::vector<platform::PassedOver>& passedOver) override {
    real_.ListTree(folder, folders, files, passedOver);
  }
  std::unique_ptr<platform::ReadableFile> OpenRead(const std::string& path) override { return real_.OpenRead(path); }
  std::uint32_t Attributes(const std::string& path) override { return real_.Attributes(path); }
  std::unique_ptr<platform::TargetFolder> OpenTarget(const std::string& folder) override {
    // Only the folder the user chose is ever written into.
    Require(fs::path(folder).lexically_normal() == fs::path(target_).lexically_normal() ||
            fs::path(folder).lexically_normal() == (fs::path(target_) / "").lexically_normal());
    std::unique_ptr<platform::TargetFolder> real = real_.OpenTarget(folder);
    if (!real) return nullptr;
    return std::make_unique<CheckedFolder>(std::move(real));
  }

 private:
  platform::FileStore& real_;
  std::string target_;
};

// The test platform, with the file store checked.
class CheckedPlatform final : public platform::Platform {
 public:
  explicit CheckedPlatform(const std::string& target) : files(fake.files, target) {}
  platform::EventLoop& Loop() override { return fake.Loop(); }
  platform::SystemFacts& System() override { return fake.System(); }
  platform::Dialogs& Dialog() override { return fake.Dialog(); }
  platform::PanelWindow& Panel() override { return fake.Panel(); }
  platform::Shell& Desktop() override { return fake.Desktop(); }
  platform::InputDesk& Input() override { return fake.Input(); }
  platform::Overlay& CaptureOverlay() override { return fake.CaptureOverlay(); }
  platform::Clipboard& SystemClipboard() override { return fake.SystemClipboard(); }
  platform::FileStore* Files() override { return &files; }
  platform::TransferDialogs* TransferDialog() override { return fake.TransferDialog(); }
  platform::ProgressWindow* Progress() override { return fake.Progress(); }
  void SetTerminateRequestHandler(std::function<void()> handler) override {
    fake.SetTerminateRequestHandler(std::move(handler));
  }
  void SetSuspendHandler(std::function<void()> handler) override { fake.SetSuspendHandler(std::move(handler)); }
  void SetSecondStartHandler(std::function<void(const std::vector<std::string>&)> handler) override {
    fake.SetSecondStartHandler(std::move(handler));
  }

  platform::fake::FakePlatform fake;
  CheckedFiles files;
};

// The fuzzer's input, read from the front; past its end every read gives zeros.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16() | static_cast<std::uint32_t>(U16()) << 16); }
  Bytes Take(std::size_t count) {
    count = std::min(count, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  // A short path in the wire form: pieces from a small list that includes every way out
  // of a folder, and bytes of the input.
  std::string Path() {
    static constexpr std::string_view Pieces[] = {"a", "b c", "..", ".", "", "\\", "/", "C:", "x\\..\\..", "~",
                                                  "\xC3\xA9", "con", "a/b", "\\\\server\\share"};
    std::string path;
    for (int parts = 1 + Byte() % 4; parts > 0; --parts) {
      const std::uint8_t choice = Byte();
      if (choice < 200) {
        path += Pieces[choice % std::size(Pieces)];
      } else {
        const Bytes raw = Take(choice % 8);
        path.append(raw.begin(), raw.end());
      }
      if (parts > 1) path += '\\';
    }
    return path;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

fs::path SandboxRoot() {
  const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  return base / ("tandrel-dispatch-fuzz-" + std::to_string(::getpid()));
}

// The peer: an ENet host of the other role and, for data-link frames, a TCP socket.
class Peer {
 public:
  Peer(bool appIsServer) : appIsServer_(appIsServer) {
    if (appIsServer_) {
      host_ = enet_host_create(nullptr, 1, net::ChannelCount, 0, 0);
      Require(host_ != nullptr);
      return;
    }
    // A server listens for its data link on the port number of its ENet host: another
    // free port is taken when that number is in use for TCP.
    for (int attempt = 0; attempt < 50 && listener_ < 0; ++attempt) {
      if (host_ != nullptr) enet_host_destroy(host_);
      ENetAddress address{};
      enet_address_set_host(&address, "127.0.0.1");
      address.port = 0;
      host_ = enet_host_create(&address, 2, net::ChannelCount, 0, 0);
      Require(host_ != nullptr);
      ListenForLink();
    }
    Require(listener_ >= 0);
  }
  ~Peer() {
    CloseLink();
    if (listener_ >= 0) ::close(listener_);
    if (host_ != nullptr) enet_host_destroy(host_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The client's peer listens for its data link on the port number of its ENet host.
  std::uint16_t EnetPort() const { return host_->address.port; }
  void ListenForLink() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(EnetPort());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0)
      listener_ = fd;
    else
      ::close(fd);
  }

  void Connect(std::uint16_t port) {
    if (!appIsServer_ || peer_ != nullptr) return;
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, net::ChannelCount, 0);
    accepted_ = false;
  }
  void Disconnect(bool abrupt) {
    if (peer_ == nullptr) return;
    if (abrupt) {
      enet_peer_reset(peer_);
      peer_ = nullptr;
      accepted_ = false;
    } else {
      enet_peer_disconnect(peer_, 0);
    }
  }
  void Send(std::uint8_t channel, const Bytes& bytes, bool reliable) {
    if (peer_ == nullptr || peer_->state != ENET_PEER_STATE_CONNECTED) return;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(),
                                            reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
    if (enet_peer_send(peer_, channel, packet) != 0) enet_packet_destroy(packet);
    enet_host_flush(host_);
  }
  void SendHandshake(const wire::HandshakeRecord& record) {
    const auto encoded = wire::Encode(record);
    Send(net::ChannelHandshake, Bytes(encoded.begin(), encoded.end()), true);
    // A client's peer accepts it: from here on it may hear more than handshakes.
    if (!appIsServer_ && record.Kind == wire::HandshakeAccepted) accepted_ = true;
  }

  // Takes what the computer sent; true when anything happened.
  bool Service() {
    bool any = false;
    ENetEvent event;
    while (enet_host_service(host_, &event, 0) > 0) {
      any = true;
      switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
          if (peer_ == nullptr || peer_ == event.peer) {
            peer_ = event.peer;
            accepted_ = false;
          }
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          if (event.peer == peer_) {
            peer_ = nullptr;
            accepted_ = false;
          }
          break;
        case ENET_EVENT_TYPE_RECEIVE:
          Heard(event.channelID, {event.packet->data, event.packet->dataLength});
          enet_packet_destroy(event.packet);
          break;
        default:
          break;
      }
    }
    if (listener_ >= 0 && link_ < 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        link_ = fd;
        any = true;
      }
    }
    if (link_ >= 0) {
      std::uint8_t sink[4096];
      ssize_t count = 0;
      while ((count = ::recv(link_, sink, sizeof sink, 0)) > 0) any = true;
      if (count == 0) CloseLink();
    }
    return any;
  }

  // The server's peer dials the computer's data link.
  void ConnectLink(std::uint16_t port) {
    if (link_ >= 0 || port == 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    link_ = fd;
  }
  void SendOnLink(const Bytes& bytes) {
    if (link_ < 0) return;
    (void)::send(link_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void CloseLink() {
    if (link_ >= 0) ::close(link_);
    link_ = -1;
  }

  bool Connected() const { return peer_ != nullptr && peer_->state == ENET_PEER_STATE_CONNECTED; }
  // Whether the computer sent anything but handshakes to this peer before accepting it.
  bool SpokeEarly() const { return spokeEarly_; }
  bool HasLink() const { return link_ >= 0; }

 private:
  void Heard(std::uint8_t channel, std::span<const std::uint8_t> bytes) {
    if (channel == net::ChannelHandshake) {
      wire::HandshakeRecord record;
      if (appIsServer_ && wire::Decode(bytes, record) && record.Kind == wire::HandshakeAccepted) accepted_ = true;
      return;
    }
    if (!accepted_ && !spokeEarly_) {
      spokeEarly_ = true;
      std::fprintf(stderr, "heard on channel %d before the handshake: %zu bytes\n", channel, bytes.size());
    }
  }

  bool appIsServer_;
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  bool accepted_ = false;
  bool spokeEarly_ = false;
  int listener_ = -1;
  int link_ = -1;
};

class Run {
 public:
  Run(bool appIsServer, const fs::path& root)
      : appIsServer_(appIsServer),
        target_((root / "a" / "b" / "target").string()),
        platform_(target_ + "/"),
        peer_(appIsServer) {
    platform::fake::FakePlatform& fake = platform_.fake;
    fake.system.settingsFolder = (root / "settings").string();
    fake.system.networkAddresses = {"127.0.0.2"};  // loopback counts as the local network
    for (int i = 0; i < 4; ++i) {
      fake.dialogs.script.push_back({true, {}});
      fake.transferDialogs.folderScript.push_back({true, target_ + "/", {}});
    }
    app::CommandLine options;
    if (appIsServer_) {
      options.server = true;
      options.port = 0;  // any free port, for ENet and the data link alike
    } else {
      options.clientAddress = "127.0.0.1";
      options.autoConnect = true;  // it dials its server at start and after a loss
      options.port = peer_.EnetPort();
    }
    app_ = std::make_unique<app::App>(platform_, nullptr, options);
    app_->Start();
    if (appIsServer_) {
      Require(app_->GetTransport().ServerHost() != nullptr);
      serverPort_ = app_->GetTransport().ServerHost()->address.port;
    }
  }

  // The end of the run without the polite disconnection that the end of the network
  // makes, whose waits for the peer take a second and more: the peers are forgotten
  // first, and their hosts are destroyed all the same.
  ~Run() {
    // TANDREL_FUZZ_LOG=1 shows what the computer logged, to follow a script by hand.
    if (std::getenv("TANDREL_FUZZ_LOG") != nullptr)
      for (const std::string& line : app_->GetLog().Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    if (std::getenv("TANDREL_FUZZ_LOG") != nullptr)
      std::fprintf(stderr, "log: folder dialogs %zu, handshake %d, receiving %d, peer %d\n",
                   platform_.fake.transferDialogs.titles.size(), int(handshakeSeen_),
                   int(app_->State().Transfer.ReceivingFiles), int(peer_.Connected()));
    net::Transport& transport = app_->GetTransport();
    transport.CurrentPeer = transport.LeftPeer = transport.RightPeer = transport.ServerPeer = nullptr;
    app_->FormDestroy();
    app_.reset();
  }

  void Step(Script& script) {
    const std::uint8_t op = script.Byte();
    switch (op % 10) {
      case 0: {  // any bytes on any channel
        const std::uint8_t channel = script.Byte() % net::ChannelCount;
        const std::uint8_t shape = script.Byte();
        const Bytes bytes = script.Take(shape & 0x40 ? script.U16() % 2048 : shape % 64);
        peer_.Send(channel, bytes, (shape & 0x80) == 0);
        break;
      }
      case 1:
        SendHandshake(script);
        break;
      case 2:
        SendFileMessage(script);
        break;
      case 3:
        platform_.fake.loop.Advance(script.Byte() * 20u);
        break;
      case 4:
        peer_.Disconnect(script.Byte() & 1);
        break;
      case 5:
        if (appIsServer_) {
          peer_.Connect(serverPort_);
        } else {
          platform_.fake.loop.Advance(3000);  // the client dials again on its timer
        }
        break;
      case 6:
        SendFrame(script);
        break;
      case 7:
        // The user presses Abort, which is there only while the progress window shows.
        // (Disconnect here is left out: its waits on the network take a second.)
        if (platform_.fake.progress.view.visible) platform_.fake.progress.PressAbort();
        break;
      default:
        break;  // a pause: only the pump below
    }
    Pump();
    Check();
  }

  // Runs both sides until neither has anything more to do, the disk work of the transfer
  // included (it answers through posted work, which a poll wakes for).
  void Pump() {
    platform::fake::FakeLoop& loop = platform_.fake.loop;
    files::FileTransfer* transfer = app_->Files();
    for (int quiet = 0, turns = 0; turns < 2000; ++turns) {
      const bool disk = transfer != nullptr && transfer->DiskBusy();
      bool any = peer_.Service();
      loop.RunPosted();
      any = loop.PollSockets(disk ? 1 : 0) || any;
      quiet = any || disk ? 0 : quiet + 1;
      if (quiet >= 2) break;
    }
  }

  // A client dials its server once the name is looked up, away from the loop.
  void AwaitDial() {
    for (int turn = 0; turn < 500 && !peer_.Connected(); ++turn) {
      peer_.Service();
      platform_.fake.loop.PollSockets(1);
    }
    Pump();
  }

  void Check() {
    core::RunState& state = app_->State();
    platform::fake::FakePlatform& fake = platform_.fake;
    if (state.HandshakeDone) handshakeSeen_ = true;
    if (!handshakeSeen_) {
      Require(fake.input.injectedKeys.empty() && fake.input.injectedMice.empty());
      Require(fake.clipboard.writes == 0);
      Require(fake.transferDialogs.titles.empty());
    }
    Require(!peer_.SpokeEarly());
    const net::PacketCounts& counts = app_->GetTransport().Counts();
    Require(counts.received == counts.released);
    if (app_->GetTransport().CurrentPeer == nullptr && app_->GetTransport().LeftPeer == nullptr &&
        app_->GetTransport().RightPeer == nullptr) {
      // Nobody to take input from: nothing held down, nothing being received.
      Require(fake.input.keysDown.empty() && fake.input.buttonsDown.empty());
      Require(!state.Transfer.ReceivingFiles);
    }
  }

 private:
  void SendHandshake(Script& script) {
    wire::HandshakeRecord record;
    const std::uint8_t kind = script.Byte();
    record.Kind = kind < 250 ? static_cast<std::int32_t>(kind % 4 + 1) : static_cast<std::int32_t>(script.U32());
    // A client that is denied disconnects, waiting a second on the network: rarely.
    if (!appIsServer_ && kind < 250 && (record.Kind == wire::HandshakeRequest || record.Kind == wire::HandshakeDenied))
      record.Kind = wire::HandshakeAccepted;
    if (!appIsServer_ && kind == 249) record.Kind = wire::HandshakeDenied;
    record.Side = script.Byte() % 3;
    record.Metric = static_cast<std::int32_t>(script.U16());
    record.ConnectID = script.U32();
    const Bytes label = script.Take(script.Byte() % 40);
    record.SetLabel(std::string(label.begin(), label.end()));
    peer_.SendHandshake(record);
  }

  // A well-formed file message with chosen fields; paths as a hostile sender makes them.
  Bytes FileMessage(Script& script) {
    Bytes out;
    const std::uint8_t kind = script.Byte();
    const std::int32_t counter = static_cast<std::int32_t>(script.Byte() % 8);
    switch (kind % 8) {
      case 0: {
        const Bytes title = script.Take(script.Byte() % 16);
        wire::Encode(wire::FileOffer{static_cast<std::int32_t>(script.Byte() % 6) - 1,
                                     std::string_view(reinterpret_cast<const char*>(title.data()), title.size())},
                     out);
        break;
      }
      case 1: {
        std::vector<std::string> paths;
        for (int count = script.Byte() % 4; count > 0; --count) paths.push_back(script.Path());
        std::vector<std::string_view> views(paths.begin(), paths.end());
        wire::Encode(wire::FileFolders{views, counter}, out);
        break;
      }
      case 2: {
        const std::string path = script.Path();
        const Bytes data = script.Take(script.Byte() % 64);
        wire::Encode(wire::FileWhole{counter, static_cast<std::int64_t>(script.U32()), path, data, 0,
                                     wire::FileAttributeArchive},
                     out);
        break;
      }
      case 3: {
        const Bytes data = script.Take(1 + script.Byte() % 64);
        wire::Encode(wire::FileLastChunk{counter, data, 0, script.Byte() % 2 ? wire::FileAttributesUnknown : 1u}, out);
        break;
      }
      case 4:
        wire::Encode(wire::FileAck{script.Byte() % 2 ? wire::FileKind::Next : wire::FileKind::Skip, counter}, out);
        break;
      case 5:
        out = wire::EncodeFileKindOnly(wire::FileKind::End);
        break;
      case 6:
        out = wire::EncodeFileKindOnly(wire::FileKind::Accept);
        break;
      default: {
        // The head of a chunked file: its first chunk is too large for a fuzzer's input,
        // so it arrives cut short.
        const std::string path = script.Path();
        const Bytes chunk(wire::FileChunkSize, 0x5A);
        wire::Encode(wire::FileFirstChunk{counter, 0, path, 2 + script.Byte() % 3, chunk}, out);
        out.resize(std::min<std::size_t>(out.size(), 64 + script.Byte()));
        break;
      }
    }
    return out;
  }

  void SendFileMessage(Script& script) { peer_.Send(net::ChannelFile, FileMessage(script), true); }

  // A frame on the data link: a file message, or any bytes, behind a true or lying length.
  void SendFrame(Script& script) {
    if (appIsServer_) peer_.ConnectLink(app_->Link().ListeningPort());
    const std::uint8_t shape = script.Byte();
    const Bytes message = shape & 1 ? FileMessage(script) : script.Take(script.Byte());
    std::uint32_t length = static_cast<std::uint32_t>(message.size() + 4);
    if (shape & 2) length = script.U32();
    Bytes frame;
    wire::ByteWriter writer(frame);
    writer.WriteU32(length);
    writer.WriteBytes(message);
    peer_.SendOnLink(frame);
  }

  bool appIsServer_;
  std::string target_;
  CheckedPlatform platform_;
  Peer peer_;
  std::unique_ptr<app::App> app_;
  std::uint16_t serverPort_ = 0;
  bool handshakeSeen_ = false;
};

// Everything on disk lies in the settings folder or the target folder.
void CheckSandbox(const fs::path& root) {
  const fs::path settings = root / "settings";
  const fs::path target = root / "a" / "b" / "target";
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    if (path == root / "a" || path == root / "a" / "b") continue;
    const auto inside = [&](const fs::path& folder) {
      const auto relative = path.lexically_relative(folder);
      return !relative.empty() && *relative.begin() != "..";
    };
    Require(inside(settings) || inside(target));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    enet_initialize();  // once for the run; each computer's start and end leave it standing
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(SandboxRoot(), ignored);
    });
    return SandboxRoot();
  }();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "settings");
  fs::create_directories(root / "a" / "b" / "target");
  Script script(data, size);
  const bool server = (script.Byte() & 1) == 0;
  {
    Run run(server, root);
    if (server) {
      // The peer dials at once: most scripts are about what follows.
      static constexpr std::uint8_t Dial[] = {5};
      Script dial(Dial, sizeof Dial);
      run.Step(dial);
    } else {
      run.AwaitDial();
    }
    for (int steps = 0; steps < 64 && !script.Done(); ++steps) run.Step(script);
  }
  CheckSandbox(root);
  return 0;
}
