// The ENet transport and the receive dispatch.
#include "net/Transport.h"

#include "core/Hook.h"
#include "wire/ByteReader.h"

namespace tandrel::net {

using core::Call;

namespace {
constexpr std::size_t ServerPeerCount = 2;
constexpr std::size_t ClientPeerCount = 1;
constexpr enet_uint32 LossTimeoutMinimumMs = 3000;
constexpr enet_uint32 LossTimeoutMaximumMs = 6000;
}  // namespace

void TunePeer(ENetPeer* peer) {
  enet_peer_timeout(peer, 0, LossTimeoutMinimumMs, LossTimeoutMaximumMs);
  // The throttle starts at its full scale; without deceleration it stays there.
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_ACCELERATION, 0);
}

Transport::Transport(core::RunState& state, core::Log& log) : state_(state), log_(log) {}

Transport::~Transport() {
  CloseServerHost();
  CloseClientHost();
  Deinitialize();
}

void Transport::SetChannelHandler(Channel channel, ChannelHandler handler) {
  handlers_.at(channel) = std::move(handler);
}

bool Transport::Initialize() {
  if (!initialized_) initialized_ = enet_initialize() == 0;
  return initialized_;
}

void Transport::Deinitialize() {
  if (initialized_) enet_deinitialize();
  initialized_ = false;
}

void Transport::SetActiveHost(ENetHost* host) {
  if (activeHost_ == host) return;
  activeHost_ = host;
  Call(hooks_.ActiveHostChanged);
}

bool Transport::OpenServerHost(std::uint16_t port) {
  if (!initialized_) return false;
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  serverHost_.reset(enet_host_create(&address, ServerPeerCount, ChannelCount, 0, 0));
  SetActiveHost(serverHost_.get());
  return serverHost_ != nullptr;
}

bool Transport::OpenClientHost() {
  if (!initialized_) return false;
  clientHost_.reset(enet_host_create(nullptr, ClientPeerCount, ChannelCount, 0, 0));
  SetActiveHost(clientHost_.get());
  return clientHost_ != nullptr;
}

void Transport::CloseServerHost() {
  if (serverHost_ == nullptr) return;
  const bool wasActive = activeHost_ == serverHost_.get();
  serverHost_.reset();
  CurrentPeer = LeftPeer = RightPeer = nullptr;
  if (wasActive) SetActiveHost(nullptr);
}

void Transport::CloseClientHost() {
  if (clientHost_ == nullptr) return;
  const bool wasActive = activeHost_ == clientHost_.get();
  clientHost_.reset();
  CurrentPeer = ServerPeer = nullptr;
  if (wasActive) SetActiveHost(nullptr);
}

int Transport::ActiveSocket() const {
  return activeHost_ == nullptr ? -1 : static_cast<int>(activeHost_->socket);
}

void Transport::SendTo(std::uint8_t channel, std::span<const std::uint8_t> data,
                       std::uint32_t flags) {
  if (CurrentPeer == nullptr || activeHost_ == nullptr) return;
  ENetPacket* packet = enet_packet_create(data.data(), data.size(), flags);
  if (packet == nullptr) return;
  // A packet ENet refused is still ours; one it queued is ENet's.
  if (enet_peer_send(CurrentPeer, channel, packet) < 0 && packet->referenceCount == 0)
    enet_packet_destroy(packet);
  enet_host_flush(activeHost_);
}

void Transport::SendReliable(std::uint8_t channel, std::span<const std::uint8_t> data) {
  SendTo(channel, data, PacketFlagsReliable);
}

void Transport::SendUnsequenced(std::uint8_t channel, std::span<const std::uint8_t> data) {
  SendTo(channel, data, PacketFlagsUnsequenced);
}

void Transport::BroadcastReliable(std::uint8_t channel, std::span<const std::uint8_t> data) {
  if (serverHost_ == nullptr) return;
  ENetPacket* packet = enet_packet_create(data.data(), data.size(), PacketFlagsReliable);
  if (packet == nullptr) return;
  // Broadcasting destroys a packet that no peer took.
  enet_host_broadcast(serverHost_.get(), channel, packet);
}

bool Transport::ServiceNetwork(std::uint32_t waitMs) {
  if (activeHost_ == nullptr) return false;
  if (enet_host_service(activeHost_, &event_, waitMs) <= 0) return false;
  // Copy the event out: a handler may re-enter and reuse the record.
  const ENetEvent event = event_;
  switch (event.type) {
    case ENET_EVENT_TYPE_RECEIVE:
      OnReceive(event);
      break;
    case ENET_EVENT_TYPE_CONNECT:
      OnConnect(event.peer);
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      OnDisconnect(event.peer);
      break;
    default:
      break;
  }
  return true;
}

void Transport::OnReceive(const ENetEvent& event) {
  ReceivedPacket packet(event.packet, event.peer, event.channelID, counts_);
  switch (event.channelID) {
    case ChannelWindowData:
      packet.Release();
      return;
    case ChannelWindow:
      OnWindowPacket(packet);
      return;
    default:
      if (event.channelID < ChannelCount && handlers_[event.channelID])
        handlers_[event.channelID](packet);
      packet.Release();  // no handler, or a handler that kept nothing
      return;
  }
}

void Transport::OnWindowPacket(ReceivedPacket& packet) {
  // No window is ever shared by this computer, so sub-commands 1 to 4 name nothing;
  // only the clipboard request acts.
  wire::ByteReader reader(packet.Bytes());
  std::uint32_t subCommand = 0;
  const bool haveCommand = reader.ReadU32(subCommand);
  packet.Release();
  if (haveCommand && subCommand == WindowClipboardRequest) Call(hooks_.ClipboardRequest);
}

void Transport::OnConnect(ENetPeer* peer) {
  if (CurrentPeer != nullptr) {
    enet_peer_disconnect_now(peer, 0);
    log_.LogLine("Connection refused, already connected to a client");
    return;
  }
  CurrentPeer = peer;
  TunePeer(peer);
  connectingAddress_.fill('\0');
  enet_address_get_host_ip(&peer->address, connectingAddress_.data(), connectingAddress_.size());
  connectingAddress_.back() = '\0';
  state_.HandshakeDone = false;
  log_.LogLine(std::string("Connection requested from: ") + connectingAddress_.data());
}

void Transport::OnDisconnect(ENetPeer* peer) {
  if (state_.IsServer) {
    if (peer == LeftPeer) {
      if (CurrentPeer == LeftPeer) Call(hooks_.ResetFileTransfer);
      enet_peer_reset(LeftPeer);
      LeftPeer = nullptr;
      CurrentPeer = RightPeer;
      log_.LogLine("Disconnected left client");
    } else {
      if (CurrentPeer == RightPeer) Call(hooks_.ResetFileTransfer);
      if (RightPeer != nullptr) enet_peer_reset(RightPeer);
      RightPeer = nullptr;
      CurrentPeer = LeftPeer;
      log_.LogLine("Disconnected right client");
    }
  } else {
    Call(hooks_.ResetFileTransfer);
    if (CurrentPeer != nullptr) enet_peer_reset(CurrentPeer);
    CurrentPeer = nullptr;
    ServerPeer = nullptr;
    log_.LogLine("Disconnected");
  }

  if (!state_.FocusLocal) Call(hooks_.SwitchFocus, false);
  Call(hooks_.PeerLost);

  if (!state_.IsServer) {
    Call(hooks_.ShowConnectCaption);
    if (!state_.DisconnectExpected) Call(hooks_.ArmReconnect);
    Call(hooks_.ShowNotConnected);
  } else if (LeftPeer == nullptr && RightPeer == nullptr) {
    Call(hooks_.ShowNotConnected);
  }

  if (state_.DisconnectExpected && hooks_.TcpLinkConnected && hooks_.TcpLinkConnected())
    Call(hooks_.ForceCloseTcpLink);
  state_.DisconnectExpected = false;
}

}  // namespace tandrel::net
