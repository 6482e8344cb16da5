// Someone in the middle who swaps in keys of its own: the client connects to it, it passes
// the client's request on to the real server as it came, runs one key exchange with each
// side under its own identity and, once both are done, opens what either side seals and
// seals it again for the other. The two computers then show two different codes: the
// server's user, who compares them, answers No and nothing is admitted, and a client that
// was paired before does not make the server admit the middle one without asking.
#include <gtest/gtest.h>
#include <enet/enet.h>

#include <atomic>
#include <thread>

#include "net/Channels.h"
#include "net/SecureChannel.h"
#include "net/SecureHandshake.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "wire/HandshakeRecord.h"
#include "wire/SecureHandshakeMessage.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using net::SecureHandshake;
using platform::fake::DialogAnswer;
using platform::fake::FakePlatform;
using testing::Computer;

// Two raw ENet hosts, one that the client reaches and one that reaches the server, with a
// key exchange of its own on each, on a thread of its own.
class MiddleMan {
 public:
  MiddleMan(std::uint16_t port, std::uint16_t serverPort) : serverPort_(serverPort) {
    net::SecretKey secret;
    secret.fill(0x77);
    identity_ = net::IdentityFromSecret(secret);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    front_ = enet_host_create(&address, 4, net::ChannelCount, 0, 0);
    back_ = enet_host_create(nullptr, 1, net::ChannelCount, 0, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~MiddleMan() {
    stop_ = true;
    thread_.join();
    if (front_ != nullptr) enet_host_destroy(front_);
    if (back_ != nullptr) enet_host_destroy(back_);
  }
  MiddleMan(const MiddleMan&) = delete;
  MiddleMan& operator=(const MiddleMan&) = delete;

  bool Ready() const { return front_ != nullptr && back_ != nullptr; }
  // The codes of its two key exchanges, once each is done.
  std::optional<std::uint32_t> CodeWithClient() const { return Code(codeWithClient_); }
  std::optional<std::uint32_t> CodeWithServer() const { return Code(codeWithServer_); }
  std::uint32_t Passed() const { return passed_; }

 private:
  static constexpr std::int64_t None = -1;
  static std::optional<std::uint32_t> Code(const std::atomic<std::int64_t>& code) {
    const std::int64_t value = code;
    if (value == None) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  static void Send(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> bytes, std::uint32_t flags) {
    if (peer == nullptr) return;
    enet_peer_send(peer, channel, enet_packet_create(bytes.data(), bytes.size(), flags));
  }
  static void SendMessage(ENetPeer* peer, const std::optional<wire::SecureHandshakeMessage>& message) {
    if (message) Send(peer, net::ChannelHandshake, wire::Encode(*message), ENET_PACKET_FLAG_RELIABLE);
  }
  // Opens a packet sealed by one side and seals it again for the other.
  void Pass(net::PacketCipher& from, net::PacketCipher& to, ENetPeer* toPeer, const ENetEvent& event) {
    const bool unsequenced = (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) == 0;
    Bytes sealed(event.packet->data, event.packet->data + event.packet->dataLength);
    const auto opened = from.Open(event.channelID, unsequenced, sealed);
    if (!opened) return;
    Bytes again(opened->size() + net::PacketCipher::Overhead);
    to.Seal(event.channelID, unsequenced, *opened, again);
    Send(toPeer, event.channelID, again, event.packet->flags & ~ENET_PACKET_FLAG_NO_ALLOCATE);
    ++passed_;
  }

  void FromClient(const ENetEvent& event) {
    const std::span<const std::uint8_t> bytes(event.packet->data, event.packet->dataLength);
    wire::SecureHandshakeMessage message;
    wire::HandshakeRecord record;
    if (event.channelID == net::ChannelHandshake && request_.empty() && wire::Decode(bytes, record) &&
        record.Kind == wire::HandshakeRequest) {
      // The client's request as it came, for the server, and the prologue of both exchanges.
      request_.assign(bytes.begin(), bytes.end());
      withClient_ = std::make_unique<SecureHandshake>(SecureHandshake::Role::Initiator, identity_, request_);
      withServer_ = std::make_unique<SecureHandshake>(SecureHandshake::Role::Responder, identity_, request_);
      ENetAddress address{};
      enet_address_set_host(&address, "127.0.0.1");
      address.port = serverPort_;
      server_ = enet_host_connect(back_, &address, net::ChannelCount, 0);
      SendMessage(client_, withClient_->Next());
      return;
    }
    if (event.channelID == net::ChannelHandshake && withClient_ != nullptr && !withClient_->Done() &&
        wire::Decode(bytes, message)) {
      if (withClient_->Read(message)) SendMessage(client_, withClient_->Next());
      if (withClient_->Done()) {
        codeWithClient_ = withClient_->PairingCode();
        atClient_ = std::make_unique<net::PacketCipher>(withClient_->Keys());
      }
      return;
    }
    if (atClient_ != nullptr && atServer_ != nullptr) Pass(*atClient_, *atServer_, server_, event);
  }

  void FromServer(const ENetEvent& event) {
    const std::span<const std::uint8_t> bytes(event.packet->data, event.packet->dataLength);
    wire::SecureHandshakeMessage message;
    if (event.channelID == net::ChannelHandshake && withServer_ != nullptr && !withServer_->Done() &&
        wire::Decode(bytes, message)) {
      if (withServer_->Read(message)) SendMessage(server_, withServer_->Next());
      if (withServer_->Done()) {
        codeWithServer_ = withServer_->PairingCode();
        atServer_ = std::make_unique<net::PacketCipher>(withServer_->Keys());
      }
      return;
    }
    if (atClient_ != nullptr && atServer_ != nullptr) Pass(*atServer_, *atClient_, client_, event);
  }

  void Run() {
    while (!stop_ && Ready()) {
      ENetEvent event;
      while (enet_host_service(front_, &event, 1) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT && client_ == nullptr) client_ = event.peer;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          if (event.peer == client_) FromClient(event);
          enet_packet_destroy(event.packet);
        }
      }
      while (enet_host_service(back_, &event, 1) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) Send(server_, net::ChannelHandshake, request_, ENET_PACKET_FLAG_RELIABLE);
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          FromServer(event);
          enet_packet_destroy(event.packet);
        }
      }
    }
  }

  std::uint16_t serverPort_;
  net::IdentityKeyPair identity_;
  ENetHost* front_ = nullptr;
  ENetHost* back_ = nullptr;
  ENetPeer* client_ = nullptr;
  ENetPeer* server_ = nullptr;
  Bytes request_;
  std::unique_ptr<SecureHandshake> withClient_, withServer_;
  std::unique_ptr<net::PacketCipher> atClient_, atServer_;
  std::atomic<std::int64_t> codeWithClient_{None}, codeWithServer_{None};
  std::atomic<std::uint32_t> passed_{0};
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void Identify(Computer& computer, std::uint8_t seed) {
  computer.Run([&] {
    auto& state = computer.App().State();
    state.HaveIdentity = true;
    state.IdentitySecret.fill(seed);
    state.IdentitySecret[0] = 0x40;
  });
}

TEST(ManInTheMiddleTest, TheTwoCodesDifferAndTheUserWhoComparesThemSaysNo) {
  for (const bool pairedBefore : {false, true}) {
    SCOPED_TRACE(pairedBefore ? "a client paired before" : "a first meeting");
    testing::TempFolder folder;
    const std::uint16_t serverPort = testing::FreePort();
    const std::uint16_t middlePort = testing::FreePort();
    // The server's user: Yes to the real client's first, direct connection (when it was
    // paired before), then No to the one through the middle, after comparing the codes.
    std::string question, codeOnTheClient;
    std::unique_ptr<Computer> client;
    Computer server(folder / "server", testing::ServerOptions(serverPort), [&](FakePlatform& platform) {
      if (pairedBefore) platform.dialogs.script.push_back(DialogAnswer{true, {}});
      platform.dialogs.script.push_back(DialogAnswer{false, [&] {
        client->WaitFor([&](App& app) {
          codeOnTheClient = app.State().PairingCode;
          return !codeOnTheClient.empty();
        });
      }});
    });
    Identify(server, 1);
    std::uint32_t connectId = 0;
    if (pairedBefore) {
      Computer direct(folder / "direct", testing::ClientOptions(serverPort));
      Identify(direct, 2);
      direct.Run([&] { direct.App().GetConnection().ActionConnectExecute(); });
      ASSERT_TRUE(direct.WaitFor([](App& app) { return app.State().HandshakeDone; }));
      connectId = direct.Run([&] { return direct.App().State().ConnectID; });
      direct.Run([&] { direct.App().GetConnection().ActionConnectExecute(); });
      ASSERT_TRUE(direct.WaitForLine("Disconnected"));
      ASSERT_TRUE(server.WaitFor([](App& app) {
        return app.GetTransport().LeftPeer == nullptr && app.GetTransport().RightPeer == nullptr;
      }));
    }

    MiddleMan middle(middlePort, serverPort);
    ASSERT_TRUE(middle.Ready());
    client = std::make_unique<Computer>(folder / "client", testing::ClientOptions(middlePort));
    Identify(*client, 2);
    if (pairedBefore) client->Run([&] { client->App().State().ConnectID = connectId; });
    client->Run([&] { client->App().GetConnection().ActionConnectExecute(); });

    const std::size_t asked = pairedBefore ? 2u : 1u;
    ASSERT_TRUE(server.WaitFor([&](App&) { return server.Platform().dialogs.questions.size() == asked; }))
        << "the server admitted without asking";
    ASSERT_TRUE(server.WaitFor([&](App&) { return server.Platform().dialogs.questionsOpen == 0; }));
    question = server.Run([&] { return server.Platform().dialogs.questions.back(); });
    // The user compares: the question's code and the client's.
    const std::string tail = ": connect only if the other computer shows the same code";
    const auto at = question.find("\nCode ");
    ASSERT_NE(at, std::string::npos) << question;
    ASSERT_TRUE(question.ends_with(tail)) << question;
    const std::string codeInTheQuestion = question.substr(at + 6, question.size() - at - 6 - tail.size());
    ASSERT_EQ(codeOnTheClient.size(), 7u) << "the client showed no code";
    EXPECT_NE(codeInTheQuestion, codeOnTheClient) << "the middle man made the codes match";
    ASSERT_TRUE(middle.CodeWithServer() && middle.CodeWithClient());
    EXPECT_EQ(codeInTheQuestion, net::PairingCodeText(*middle.CodeWithServer()));
    EXPECT_EQ(codeOnTheClient, net::PairingCodeText(*middle.CodeWithClient()));

    // No: nothing is admitted, and the refusal the middle man passed on reaches the client.
    EXPECT_TRUE(client->WaitForLine("Handshake denied"));
    EXPECT_TRUE(server.WaitFor([](App& app) {
      return app.GetTransport().LeftPeer == nullptr && app.GetTransport().RightPeer == nullptr;
    })) << "the middle man holds a slot";
    EXPECT_FALSE(client->Run([&] { return client->App().State().HandshakeDone; }));
    server.Run([&] {
      const auto& known = server.App().State().KnownClientKeys;
      EXPECT_EQ(known.size(), pairedBefore ? 1u : 0u) << "the middle man's key was remembered";
    });
    EXPECT_GT(middle.Passed(), 0u);
    client->Stop();
    client.reset();
  }
}

}  // namespace
}  // namespace tandrel::app
