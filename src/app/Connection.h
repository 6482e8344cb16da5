// The life of the connections: ENet's start and end, and closing every connection
// politely (a goodbye, a graceful disconnect, and a wait for the peer to confirm).
#pragma once

#include "core/Log.h"
#include "core/RunState.h"
#include "net/Transport.h"
#include "platform/Platform.h"

namespace tandrel::app {

class PanelPresenter;

class Connection {
 public:
  Connection(core::RunState& state, core::Log& log, net::Transport& transport,
             PanelPresenter& panel);

  // Starts ENet and clears the transport state; false when ENet cannot start.
  bool InitNetwork();
  // Closes every connection and both hosts, then ends ENet.
  void ShutdownNetwork();

  void DestroyServerHost();
  void DestroyClientHost();

  // Goodbye, disconnect and wait, for every peer. Blocks at least a second per peer
  // that was connected; takes every event off the host itself meanwhile.
  void DisconnectAll();

 private:
  void SayGoodbyeAndDisconnect(ENetPeer*& peer);

  core::RunState& state_;
  core::Log& log_;
  net::Transport& transport_;
  PanelPresenter& panel_;
};

}  // namespace tandrel::app
