// Starting and ending the network, and closing connections politely.
#include "app/Connection.h"

#include "app/PanelPresenter.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::app {

namespace {
constexpr std::uint32_t DisconnectWaitMs = 1000;
constexpr std::uint32_t FirstServiceWaitMs = 10;
}  // namespace

Connection::Connection(core::RunState& state, core::Log& log, net::Transport& transport,
                       PanelPresenter& panel)
    : state_(state), log_(log), transport_(transport), panel_(panel) {}

bool Connection::InitNetwork() {
  state_.NetworkReady = transport_.Initialize();
  transport_.CloseServerHost();
  transport_.CloseClientHost();
  transport_.CurrentPeer = transport_.ServerPeer = nullptr;
  transport_.LeftPeer = transport_.RightPeer = nullptr;
  state_.SwitchHoldoff = 0;
  return state_.NetworkReady;
}

void Connection::ShutdownNetwork() {
  DestroyServerHost();
  DestroyClientHost();
  if (state_.NetworkReady) transport_.Deinitialize();
  state_.NetworkReady = false;
}

void Connection::DestroyServerHost() {
  DisconnectAll();
  transport_.CloseServerHost();
}

void Connection::DestroyClientHost() {
  DisconnectAll();
  transport_.CloseClientHost();
}

void Connection::SayGoodbyeAndDisconnect(ENetPeer*& peer) {
  wire::HandshakeRecord& goodbye = state_.OutgoingHandshake;
  goodbye.Kind = wire::HandshakeGoodbye;
  goodbye.ConnectID = state_.ConnectID;
  const auto bytes = wire::Encode(goodbye);
  transport_.SendReliable(net::ChannelHandshake, bytes);
  enet_peer_disconnect(peer, 0);

  // Take every event off the host until it has been quiet for a whole wait.
  ENetEvent& event = transport_.EventRecord();
  while (transport_.ActiveHost() != nullptr &&
         enet_host_service(transport_.ActiveHost(), &event, DisconnectWaitMs) > 0) {
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      net::ReceivedPacket packet(event.packet, event.peer, event.channelID, transport_.Counts());
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer) {
      peer = nullptr;
    }
  }
  if (peer != nullptr) enet_peer_reset(peer);
  peer = nullptr;
}

void Connection::DisconnectAll() {
  state_.DisconnectExpected = true;
  transport_.ServiceNetwork(FirstServiceWaitMs);
  if (transport_.ServerPeer != nullptr) SayGoodbyeAndDisconnect(transport_.ServerPeer);
  if (transport_.LeftPeer != nullptr) {
    transport_.CurrentPeer = transport_.LeftPeer;
    SayGoodbyeAndDisconnect(transport_.LeftPeer);
  }
  if (transport_.RightPeer != nullptr) {
    transport_.CurrentPeer = transport_.RightPeer;
    SayGoodbyeAndDisconnect(transport_.RightPeer);
  }
  transport_.CurrentPeer = nullptr;
  panel_.ShowNotConnected();
}

}  // namespace tandrel::app
