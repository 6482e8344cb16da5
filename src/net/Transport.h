// The ENet transport: the hosts and peers of a run, the three send operations, and
// ServiceNetwork, which services the active host once and hands a received packet to
// the handler of its channel, or handles a connection arriving or ending.
//
// Owns the ENet hosts (destroying the transport destroys them). Peers belong to their
// host. ServiceNetwork may be re-entered from a channel handler (a modal box's nested
// loop keeps servicing the network); the event record is reused by every call, so a
// handler reads all it needs from its ReceivedPacket before it does anything that loops.
//
// A server serves one client at a time, but the one slot is not given away to whoever
// connects first: every connection waits as "pending" until its HandshakeRequest comes
// (TakeRequest), and one that has not sent it within a few seconds is disconnected. The
// server host has room for more connections than it serves, and the oldest pending ones
// make way whenever room runs short, so a real client still gets in while others
// connect and vanish in a flood. Until it is served, a peer's packets reach nothing but
// the handshake channel.
//
// A connection not admitted (holding no slot) may send handshake records, and control
// records, which are ignored; anything else drops it at once. It may not start a message in fragments either: ENet
// would set aside the whole size such a message claims (up to 32 MiB) at its first
// fragment, so a datagram that carries one is thrown away unread and the connection
// dropped. A handshake record is never sent in fragments.
#pragma once

#include <enet/enet.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Log.h"
#include "net/BulkQueue.h"
#include "core/RunState.h"
#include "net/Channels.h"
#include "net/ReceivedPacket.h"
#include "net/SecureChannel.h"

namespace tandrel::net {

// What the transport asks of the other subsystems. Unset hooks do nothing.
struct TransportHooks {
  std::function<void()> ResetFileTransfer;
  std::function<void(bool sendNotice)> SwitchFocus;
  std::function<void()> ShowNotConnected;     // notification icon image 0 and its hint
  std::function<void()> ShowConnectCaption;   // client: "Connect to Server" on the connect control
  std::function<void()> ArmReconnect;         // client: TimerConnect enabled
  std::function<bool()> TcpLinkConnected;
  std::function<void()> ForceCloseTcpLink;
  std::function<void()> ClipboardRequest;     // ChannelWindow sub-command 5
  std::function<void()> ActiveHostChanged;    // the socket to watch changed
  std::function<void()> PeerLost;             // a connection ended (any peer)
  // Server: the connection of `peer` ended or was dropped, served or not. Called before
  // the peer's slots change; the peer may be reused for another connection afterwards.
  std::function<void(const ENetPeer* peer)> ConnectionEnded;
  std::function<void()> ServerConnected;      // client: the ENet connection to ServerPeer is up
  // Milliseconds that never go back: the loop's clock. Unset, the steady clock.
  std::function<std::uint64_t()> TickCount;
};

// What TakeRequest decided about a peer's HandshakeRequest.
enum class RequestVerdict {
  Serve,    // the peer is now CurrentPeer (or already was): admission may run
  Refused,  // another client is served: the peer was disconnected and it was logged
  Ignored,  // not a connection waiting for its turn (unknown, or refused before)
};

using ChannelHandler = std::function<void(ReceivedPacket& packet)>;

// Sets up a new connection for two computers on one desk:
// - a silent peer counts as lost after 3 to 6 s; ENet's own defaults would leave a vanished
//   peer, and any key it held down here, for ten seconds and more;
// - unreliable packets (the pure mouse moves) are never dropped on purpose: ENet's packet
//   throttle would drop moves whenever the round trip wavers, and a dropped relative move
//   is distance the pointer never travels.
void TunePeer(ENetPeer* peer);

// The largest message either host sends or takes: ENet's own default, so what one computer
// sends, a peer with ENet's defaults takes. A larger one cannot arrive anyway: its receiver
// keeps no more than a few reliable windows of fragments outstanding, so one message of
// more than about 24 576 fragments (33.7 MB at the usual MTU) is never acknowledged whole
// and the sender takes the connection for lost. (A larger clipboard goes to a Tandrel in
// pieces: wire/ClipboardPiece.h.)
inline constexpr std::size_t MaximumPacketBytes = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;

struct MessageDeleter {
  void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
using Message = std::unique_ptr<ENetPacket, MessageDeleter>;

struct HostDeleter {
  void operator()(ENetHost* host) const { enet_host_destroy(host); }
};
using HostPtr = std::unique_ptr<ENetHost, HostDeleter>;

class Transport {
 public:
  // Before its handshake, a connection may send this many whole control and input
  // records a second (a 1000 Hz mouse moved fast, and some keys) before it is dropped.
  static constexpr std::uint32_t IgnoredRecordsPerSecond = 2000;
  Transport(core::RunState& state, core::Log& log);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetHooks(TransportHooks hooks) { hooks_ = std::move(hooks); }
  // Channels 0 to 5 and 7; the others are handled here. Without a handler a packet
  // is released unread.
  void SetChannelHandler(Channel channel, ChannelHandler handler);

  // ENet itself. Initialize returns false when ENet cannot start.
  bool Initialize();
  void Deinitialize();

  // Hosts of the two roles. The server host listens on every address at `port`.
  bool OpenServerHost(std::uint16_t port);
  bool OpenClientHost();
  void CloseServerHost();
  void CloseClientHost();

  // Both return false when the message was not handed to a connection: no CurrentPeer,
  // or a message larger than LargestMessage().
  bool SendReliable(std::uint8_t channel, std::span<const std::uint8_t> data);
  // As SendReliable, but the packet refers to `data` where it lies, and holds `keeper`
  // (which keeps it valid) until the packet is done with: a large message is not copied.
  // Without a keeper, SendReliable itself.
  bool SendReliableHeld(std::uint8_t channel, std::span<const std::uint8_t> data, std::shared_ptr<const void> keeper);
  bool SendUnsequenced(std::uint8_t channel, std::span<const std::uint8_t> data);
  // A reliable message to `peer` rather than CurrentPeer (a connection in its handshake);
  // sealed if the peer's connection is.
  bool SendReliableTo(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> data);
  // A reliable message built in place, without a copy of it: made and filled on any
  // thread (it touches no ENet state), sent on the loop's with SendMessage, `length` of
  // its bytes. A large one is best filled away from the loop: its first writes cost page
  // faults, some ten milliseconds a megabyte.
  static Message NewReliableMessage(std::size_t size);
  bool SendMessage(std::uint8_t channel, Message message, std::size_t length);
  // The largest message that can reach CurrentPeer whole: MaximumPacketBytes, or less on a
  // connection whose MTU makes more fragments than the receiver acknowledges at once.
  std::size_t LargestMessage() const;
  // The same before sealing: what ENet itself carries whole.
  std::size_t LargestPlainMessage() const;
  void BroadcastReliable(std::uint8_t channel, std::span<const std::uint8_t> data);

  // Services the active host once, waiting at most waitMs; true when an event was handled.
  // On a server it also ends the wait of pending connections whose time is up, and makes
  // room when the host runs short of free connections.
  bool ServiceNetwork(std::uint32_t waitMs);
  // Handles one event that an earlier service call has already read off the socket, if
  // any; no system call. After a service call that handled an event, this takes the rest
  // of what arrived with it.
  bool DispatchQueued();

  // Server: a HandshakeRequest arrived from `peer`. A pending connection becomes
  // CurrentPeer (its wait ends) when no other client is served, and is refused when one
  // is; a client that holds a slot, or the CurrentPeer that asked before, is served again.
  // besideAQuestion: the connection being asked about (CurrentPeer, no slot yet) does not
  // keep this one out; it stays connected, and this one becomes CurrentPeer.
  RequestVerdict TakeRequest(ENetPeer* peer, bool besideAQuestion = false);
  // Server: refuses the request of a connection that is neither served nor holds a slot,
  // without looking at it, as when a client is served ("Connection refused, already
  // connected to a client"). Anything else is left alone.
  void RefuseRequest(ENetPeer* peer);
  // Server: while the user is asked about the peer's connection, it is kept though it is
  // not served and its deadline passes.
  void SetAsking(ENetPeer* peer, bool asking);
  // Server: ends the connection of a peer that holds no slot and is not served, saying
  // why in the log. Anything else is left alone.
  void DropUnserved(ENetPeer* peer, const std::string& logLine);
  // Server: whether the peer holds the left or the right slot.
  bool IsAdmitted(const ENetPeer* peer) const;
  // Server: whether the peer's connection is still waiting for its HandshakeRequest.
  bool IsPending(const ENetPeer* peer) const;

  // The secure link: from now on every packet to and from the peer's current connection
  // is sealed with these keys, until that connection ends. A packet from it that does not
  // open is dropped unread and counted; a run of them ends the connection, as does a
  // reliable one changed on the way (its channel cannot go on without it).
  void SealPeer(ENetPeer* peer, const SessionKeys& keys);
  bool IsSealed(const ENetPeer* peer) const;
  // Packets from sealed connections that did not open, in all.
  std::uint64_t SealFailures() const { return sealFailures_; }
  // So many packets in a row that do not open end the connection.
  static constexpr std::uint32_t SealFailuresToDisconnect = 16;

  // The socket of the active host, or -1.
  int ActiveSocket() const;
  // Whether everything sent to the current peer has gone out and been acknowledged.
  bool AllSent() const;
  // Whether the active host has nothing to send, resend, acknowledge or hand over, no
  // connection being made or ended and none waiting to ask: nothing for a service call
  // to do but the keep-alive pings.
  bool Quiet() const;

  ENetHost* ServerHost() const { return serverHost_.get(); }
  ENetHost* ClientHost() const { return clientHost_.get(); }
  ENetHost* ActiveHost() const { return activeHost_; }

  // Peers, as named throughout: CurrentPeer is where directed sends go.
  ENetPeer* CurrentPeer = nullptr;
  ENetPeer* ServerPeer = nullptr;
  ENetPeer* LeftPeer = nullptr;
  ENetPeer* RightPeer = nullptr;

  // The dotted address of the peer of the last accepted connection.
  std::string ConnectingAddress() const { return connectingAddress_.data(); }
  // The event record that every service call reuses; the connect and disconnect waits
  // of the connection lifecycle use it too.
  ENetEvent& EventRecord() { return event_; }
  const PacketCounts& Counts() const { return counts_; }
  PacketCounts& Counts() { return counts_; }

 private:
  bool SendTo(std::uint8_t channel, std::span<const std::uint8_t> data, std::uint32_t flags);
  bool SendPacket(std::uint8_t channel, ENetPacket* packet);
  // Hands a packet for `peer` that is ready to go (sealed already where its connection
  // is) to ENet.
  bool SendSealed(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet);
  void HandleEvent();
  void OnReceive(const ENetEvent& event);
  void OnConnect(ENetPeer* peer);
  void OnDisconnect(ENetPeer* peer);
  void OnWindowPacket(ReceivedPacket& packet);
  void OnServerDisconnect(ENetPeer* peer);
  void SetActiveHost(ENetHost* host);
  // Called by ENet for every datagram the server host receives, before it is read.
  static int InterceptDatagram(ENetHost* host, ENetEvent* event);
  // The connections not admitted that sent what they may not, dropped after the service
  // call that read it.
  void DropStrangersThatSent();
  void DropStranger(ENetPeer* peer);

  // What the server knows of each of its host's connections, by the peer's index.
  struct PeerRecord {
    bool inUse = false;
    enet_uint32 connectID = 0;  // which connection of the reused peer this is about
    std::uint64_t since = 0;    // when it arrived, or was last served
    bool announced = false;     // its connect event came ("Connection requested from")
    bool requested = false;     // its HandshakeRequest was taken
    bool asking = false;        // the user is being asked about it
    std::string address;
    // Records ignored before the handshake, in the second that began at ignoredSince.
    std::uint64_t ignoredSince = 0;
    std::uint32_t ignoredCount = 0;
  };
  std::uint64_t Now() const;
  bool OnServerHost(const ENetPeer* peer) const;
  // The record of the peer's current connection, started afresh for a new one; null for a
  // peer that is not one of the server host's.
  PeerRecord* RecordOf(const ENetPeer* peer);
  const PeerRecord* FindRecord(const ENetPeer* peer) const;
  bool IsServed(const ENetPeer* peer) const;
  bool ServingAClient() const;
  bool MaySend(const ENetPeer* peer) const;
  void Drop(ENetPeer* peer, PeerRecord& record);
  // Ends the connection of a peer that holds no slot: what every way of sending one away
  // shares (the hook, its record, CurrentPeer), without a log line of its own.
  void EndUnserved(ENetPeer* peer);
  void SweepPending();
  // A served peer heard nothing from for longer than the loss timeout is gone.
  void DropSilentPeers();
  void Refuse(ENetPeer* peer);
  void SetConnectingAddress(const std::string& address);

  core::RunState& state_;
  core::Log& log_;
  TransportHooks hooks_;
  std::array<ChannelHandler, ChannelCount> handlers_;
  bool initialized_ = false;
  HostPtr serverHost_;
  HostPtr clientHost_;
  BulkQueue bulk_;  // emptied before either host goes
  ENetHost* activeHost_ = nullptr;
  ENetEvent event_{};
  std::array<char, 16> connectingAddress_{};
  PacketCounts counts_;
  std::vector<PeerRecord> records_;
  // Connections (peer and ENet's identity of the connection) whose datagram carried a
  // fragment before they were admitted.
  std::vector<std::pair<ENetPeer*, enet_uint32>> strangersThatSent_;
  // The sealed connections: a peer's entry stands for the connection it was made for.
  struct SealedPeer {
    const ENetPeer* peer = nullptr;
    enet_uint32 connectID = 0;
    std::unique_ptr<PacketCipher> cipher;
  };
  std::vector<SealedPeer> sealed_;
  std::uint64_t sealFailures_ = 0;
  PacketCipher* CipherOf(const ENetPeer* peer) const;
  void ForgetSeal(const ENetPeer* peer);
  // The packet to hand to ENet for `peer`: `packet` itself, or for a sealed connection a
  // sealed copy (`packet` is destroyed when nothing else holds it).
  ENetPacket* SealFor(const ENetPeer* peer, std::uint8_t channel, ENetPacket* packet);
  // Opens a sealed connection's packet in place; false when it did not open (the packet
  // is destroyed, and a run of failures ends the connection).
  bool OpenReceived(const ENetEvent& event);
};

}  // namespace tandrel::net
