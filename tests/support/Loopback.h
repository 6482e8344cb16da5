// Helpers for tests that run two or more computers' transports in one process over
// real ENet on loopback.
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <initializer_list>

#include "core/Log.h"
#include "core/RunState.h"
#include "net/Transport.h"

namespace tandrel::testing {

// One computer's transport with its own run state and log.
struct TransportNode {
  explicit TransportNode(bool server) {
    state.IsServer = server;
    transport.Initialize();
  }
  core::RunState state;
  core::Log log{nullptr};
  net::Transport transport{state, log};
};

// Services every transport (no wait) until `done` holds or the time runs out.
inline bool PumpUntil(std::initializer_list<net::Transport*> transports,
                      const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    for (net::Transport* transport : transports) transport->ServiceNetwork(1);
  }
  return true;
}

inline std::uint16_t BoundPort(ENetHost* host) { return host->address.port; }

// Starts an ENet connection from `client`'s host to the server on loopback; the client
// keeps the peer as its ServerPeer, as the connect call does.
inline ENetPeer* Dial(net::Transport& client, std::uint16_t port) {
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  client.ServerPeer = enet_host_connect(client.ClientHost(), &address, net::ChannelCount, 0);
  return client.ServerPeer;
}

}  // namespace tandrel::testing
