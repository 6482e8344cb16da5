// The ENet transport and the receive dispatch.
#include "net/Transport.h"

#include <enet/time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "core/Hook.h"
#include "wire/ByteReader.h"
#include "wire/ControlRecord.h"
#include "wire/HandshakeRecord.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"
#include "wire/PointerRecord.h"
#include "wire/SecureHandshakeMessage.h"

namespace tandrel::net {

using core::Call;

namespace {
// Room for the one client served, a request being answered, and connections that have
// not yet said who they are. Under a flood of connections that vanish, the room always
// kept free (ReservedPeers) and the time each takes until it is dropped (about
// (ServerPeerCount - ReservedPeers) / rate) must leave a real client the few
// milliseconds its request needs.
constexpr std::size_t ServerPeerCount = 32;
constexpr std::size_t ReservedPeers = 4;
constexpr std::size_t ClientPeerCount = 1;
constexpr enet_uint32 LossTimeoutMinimumMs = 3000;
constexpr enet_uint32 LossTimeoutMaximumMs = 6000;
// A quiet connection is pinged once a second instead of twice: half the wake-ups of an
// idle pair, while a lost peer is still noticed within the loss timeouts above.
constexpr enet_uint32 PingIntervalMs = 1000;
// How long a connection may take to send its HandshakeRequest. The user's answer to the
// admission question takes as long as it takes; this is only the peer's part.
constexpr std::uint64_t RequestDeadlineMs = 5000;

bool IsWholeInputOrControlRecord(std::uint8_t channel, std::size_t size) {
  switch (channel) {
    case ChannelPointer:
      return size == wire::PointerRecord::Size;
    case ChannelKey:
      return size == wire::KeyRecord::Size;
    case ChannelMouse:
      return size == wire::MouseRecord::Size;
    case ChannelControl:
      return size == wire::ControlRecord::Size;
    default:
      return false;
  }
}

std::string AddressText(const ENetAddress& address) {
  std::array<char, 16> text{};
  enet_address_get_host_ip(&address, text.data(), text.size());
  text.back() = '\0';
  return text.data();
}

std::uint16_t Read16(const enet_uint8* at) {
  std::uint16_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return ENET_NET_TO_HOST_16(value);
}

// Whether a datagram, as ENet's protocol lays it out (a header, then commands, each with
// its data), carries a fragment of a message: the peer's index when it does.
std::optional<std::size_t> FragmentSender(const enet_uint8* data, std::size_t length, bool checksum) {
  if (length < sizeof(enet_uint16)) return std::nullopt;
  const std::uint16_t word = Read16(data);
  const std::uint16_t flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
  const std::size_t peer = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  // No compressor is set, so ENet throws a compressed datagram away by itself.
  if ((flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0 || peer == ENET_PROTOCOL_MAXIMUM_PEER_ID)
    return std::nullopt;
  std::size_t at = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  if (checksum) at += sizeof(enet_uint32);
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const enet_uint8 command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    if (command >= ENET_PROTOCOL_COMMAND_COUNT) return std::nullopt;
    const std::size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > length) return std::nullopt;  // ENet stops reading here too
    std::size_t carried = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        return peer;
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        carried = Read16(data + at + offsetof(ENetProtocolSendReliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        carried = Read16(data + at + offsetof(ENetProtocolSendUnreliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        carried = Read16(data + at + offsetof(ENetProtocolSendUnsequenced, dataLength));
        break;
      default:
        break;
    }
    at += size + carried;
  }
  return std::nullopt;
}
}  // namespace

void TunePeer(ENetPeer* peer) {
  enet_peer_timeout(peer, 0, LossTimeoutMinimumMs, LossTimeoutMaximumMs);
  enet_peer_ping_interval(peer, PingIntervalMs);
  // Heard from now: ENet counts only acknowledgements, and the answer that completed the
  // connection may not have been one.
  peer->lastReceiveTime = peer->host->serviceTime;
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

void TuneHost(ENetHost* host) {
  if (host != nullptr) host->maximumPacketSize = MaximumPacketBytes;
}

bool Transport::OpenServerHost(std::uint16_t port) {
  if (!initialized_) return false;
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  bulk_.Clear();
  serverHost_.reset(enet_host_create(&address, ServerPeerCount, ChannelCount, 0, 0));
  TuneHost(serverHost_.get());
  strangersThatSent_.clear();
  if (ENetHost* host = serverHost_.get()) {
    // ENet leaves a peer's user data alone; the datagram filter finds this transport there.
    for (std::size_t i = 0; i < host->peerCount; ++i) host->peers[i].data = this;
    host->intercept = InterceptDatagram;
  }
  records_.assign(serverHost_ == nullptr ? 0 : serverHost_->peerCount, PeerRecord{});
  SetActiveHost(serverHost_.get());
  return serverHost_ != nullptr;
}

bool Transport::OpenClientHost() {
  if (!initialized_) return false;
  bulk_.Clear();
  clientHost_.reset(enet_host_create(nullptr, ClientPeerCount, ChannelCount, 0, 0));
  TuneHost(clientHost_.get());
  SetActiveHost(clientHost_.get());
  return clientHost_ != nullptr;
}

void Transport::CloseServerHost() {
  if (serverHost_ == nullptr) return;
  const bool wasActive = activeHost_ == serverHost_.get();
  bulk_.Clear();
  serverHost_.reset();
  records_.clear();
  CurrentPeer = LeftPeer = RightPeer = nullptr;
  state_.PeerCapabilities = 0;
  state_.LinkEncrypted = false;
  if (wasActive) SetActiveHost(nullptr);
}

void Transport::CloseClientHost() {
  if (clientHost_ == nullptr) return;
  const bool wasActive = activeHost_ == clientHost_.get();
  bulk_.Clear();
  clientHost_.reset();
  CurrentPeer = ServerPeer = nullptr;
  state_.PeerCapabilities = 0;
  state_.LinkEncrypted = false;
  if (wasActive) SetActiveHost(nullptr);
}

int Transport::ActiveSocket() const {
  return activeHost_ == nullptr ? -1 : static_cast<int>(activeHost_->socket);
}

bool Transport::AllSent() const {
  const ENetPeer* peer = CurrentPeer;
  return peer == nullptr || (bulk_.Waiting(peer) == 0 && enet_list_empty(&peer->outgoingCommands) &&
                             enet_list_empty(&peer->sentReliableCommands));
}

bool Transport::Quiet() const {
  const ENetHost* host = activeHost_;
  if (host == nullptr) return true;
  if (!enet_list_empty(&host->dispatchQueue)) return false;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer& peer = host->peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (peer.state != ENET_PEER_STATE_CONNECTED) return false;
    if (!enet_list_empty(&peer.outgoingCommands) || !enet_list_empty(&peer.sentReliableCommands) ||
        !enet_list_empty(&peer.acknowledgements) || bulk_.Waiting(&peer) != 0)
      return false;
    if (host == serverHost_.get() && IsPending(&peer)) return false;
  }
  return true;
}

void Transport::SealPeer(ENetPeer* peer, const SessionKeys& keys) {
  if (peer == nullptr) return;
  std::erase_if(sealed_, [&](const SealedPeer& entry) {
    return entry.peer == peer || entry.peer->connectID != entry.connectID ||
           entry.peer->state == ENET_PEER_STATE_DISCONNECTED;
  });
  sealed_.push_back(SealedPeer{peer, peer->connectID, std::make_unique<PacketCipher>(keys)});
}

PacketCipher* Transport::CipherOf(const ENetPeer* peer) const {
  if (peer == nullptr) return nullptr;
  for (const SealedPeer& entry : sealed_)
    if (entry.peer == peer) return entry.peer->connectID == entry.connectID ? entry.cipher.get() : nullptr;
  return nullptr;
}

bool Transport::IsSealed(const ENetPeer* peer) const { return CipherOf(peer) != nullptr; }

ENetPacket* Transport::SealFor(const ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
  PacketCipher* cipher = CipherOf(peer);
  if (cipher == nullptr || packet == nullptr) return packet;
  const std::uint32_t flags = packet->flags & ~static_cast<std::uint32_t>(ENET_PACKET_FLAG_NO_ALLOCATE);
  ENetPacket* sealed = enet_packet_create(nullptr, packet->dataLength + PacketCipher::Overhead, flags);
  if (sealed != nullptr)
    cipher->Seal(channel, (packet->flags & ENET_PACKET_FLAG_RELIABLE) == 0, {packet->data, packet->dataLength},
                 {sealed->data, sealed->dataLength});
  if (packet->referenceCount == 0) enet_packet_destroy(packet);
  return sealed;
}

bool Transport::OpenReceived(const ENetEvent& event) {
  PacketCipher* cipher = CipherOf(event.peer);
  if (cipher == nullptr) return true;
  ENetPacket* packet = event.packet;
  const auto opened = cipher->Open(event.channelID, (packet->flags & ENET_PACKET_FLAG_RELIABLE) == 0,
                                   {packet->data, packet->dataLength});
  if (opened) {
    // The plaintext moves to the front: whoever takes the packet reads it from there.
    std::memmove(packet->data, opened->data(), opened->size());
    packet->dataLength = opened->size();
    return true;
  }
  enet_packet_destroy(packet);
  ++sealFailures_;
  if (cipher->ReliableLost() || cipher->FailuresInARow() >= SealFailuresToDisconnect) {
    ENetPeer* peer = event.peer;
    log_.LogLine(cipher->ReliableLost()
                     ? "A reliable packet from " + AddressText(peer->address) + " failed its check, disconnected"
                     : std::to_string(SealFailuresToDisconnect) + " packets in a row from " +
                           AddressText(peer->address) + " failed their check, disconnected");
    // As ENet does for a timeout: the peer is reset, then its disconnect is handled.
    enet_peer_reset(peer);
    OnDisconnect(peer);
  }
  return false;
}

std::size_t Transport::LargestMessage() const {
  const std::size_t plain = LargestPlainMessage();
  if (!IsSealed(CurrentPeer)) return plain;
  return plain > PacketCipher::Overhead ? plain - PacketCipher::Overhead : 0;
}

std::size_t Transport::LargestPlainMessage() const {
  if (CurrentPeer == nullptr) return MaximumPacketBytes;
  // The receiver acknowledges fragments only within its free reliable windows, counted
  // from the last message it has taken whole; the first window may be nearly used up.
  constexpr std::size_t AcknowledgedFragments = (ENET_PEER_FREE_RELIABLE_WINDOWS - 2) * ENET_PEER_RELIABLE_WINDOW_SIZE;
  constexpr std::size_t FragmentOverhead = sizeof(ENetProtocolHeader) + sizeof(ENetProtocolSendFragment);
  const std::size_t mtu = CurrentPeer->mtu;
  if (mtu <= FragmentOverhead) return 0;
  return std::min(MaximumPacketBytes, AcknowledgedFragments * (mtu - FragmentOverhead));
}

bool Transport::SendTo(std::uint8_t channel, std::span<const std::uint8_t> data, std::uint32_t flags) {
  if (CurrentPeer == nullptr || activeHost_ == nullptr) return false;
  if (data.size() > LargestMessage()) return false;
  if (PacketCipher* cipher = CipherOf(CurrentPeer)) {
    // Sealed straight into the packet that goes: the input path makes one packet a record.
    ENetPacket* sealed = enet_packet_create(nullptr, data.size() + PacketCipher::Overhead, flags);
    if (sealed == nullptr) return false;
    cipher->Seal(channel, (flags & ENET_PACKET_FLAG_RELIABLE) == 0, data, {sealed->data, sealed->dataLength});
    return SendSealed(CurrentPeer, channel, sealed);
  }
  return SendPacket(channel, enet_packet_create(data.data(), data.size(), flags));
}

Message Transport::NewReliableMessage(std::size_t size) {
  return Message(enet_packet_create(nullptr, size, PacketFlagsReliable));  // not cleared
}

bool Transport::SendMessage(std::uint8_t channel, Message message, std::size_t length) {
  if (message == nullptr || length > message->dataLength) return false;
  if (CurrentPeer == nullptr || activeHost_ == nullptr || length > LargestMessage()) return false;
  message->dataLength = length;
  return SendPacket(channel, message.release());
}

bool Transport::SendPacket(std::uint8_t channel, ENetPacket* packet) {
  return SendSealed(CurrentPeer, channel, SealFor(CurrentPeer, channel, packet));
}

bool Transport::SendSealed(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
  if (packet == nullptr) return false;
  // A packet refused is still ours; one queued is ENet's or the bulk queue's.
  const bool queued = bulk_.Send(peer, channel, packet);
  if (!queued && packet->referenceCount == 0) enet_packet_destroy(packet);
  bulk_.Feed();
  enet_host_flush(activeHost_);
  return queued;
}

bool Transport::SendReliable(std::uint8_t channel, std::span<const std::uint8_t> data) {
  return SendTo(channel, data, PacketFlagsReliable);
}

namespace {
// The peers named, each once: a peer named again (CurrentPeer is also LeftPeer or
// RightPeer) is left out.
template <std::size_t N>
std::array<ENetPeer*, N> EachOnce(std::array<ENetPeer*, N> peers) {
  for (std::size_t i = 0; i < N; ++i)
    if (std::find(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(i), peers[i]) !=
        peers.begin() + static_cast<std::ptrdiff_t>(i))
      peers[i] = nullptr;
  return peers;
}

void ReleaseKeeper(ENetPacket* packet) {
  delete static_cast<std::shared_ptr<const void>*>(packet->userData);
  packet->userData = nullptr;
}
}  // namespace

bool Transport::SendReliableHeld(std::uint8_t channel, std::span<const std::uint8_t> data,
                                 std::shared_ptr<const void> keeper) {
  if (!keeper) return SendReliable(channel, data);
  if (CurrentPeer == nullptr || activeHost_ == nullptr) return false;
  if (data.size() > LargestMessage()) return false;
  ENetPacket* packet = enet_packet_create(data.data(), data.size(), PacketFlagsReliable | ENET_PACKET_FLAG_NO_ALLOCATE);
  if (packet == nullptr) return false;
  packet->userData = new std::shared_ptr<const void>(std::move(keeper));
  packet->freeCallback = ReleaseKeeper;
  return SendPacket(channel, packet);
}

bool Transport::SendUnsequenced(std::uint8_t channel, std::span<const std::uint8_t> data) {
  return SendTo(channel, data, PacketFlagsUnsequenced);
}

bool Transport::SendReliableTo(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> data) {
  if (peer == nullptr || activeHost_ == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return false;
  return SendSealed(peer, channel,
                    SealFor(peer, channel, enet_packet_create(data.data(), data.size(), PacketFlagsReliable)));
}

void Transport::DropUnserved(ENetPeer* peer, const std::string& logLine) {
  if (!OnServerHost(peer) || peer->state == ENET_PEER_STATE_DISCONNECTED || IsAdmitted(peer) || IsServed(peer)) return;
  log_.LogLine(logLine);
  EndUnserved(peer);
}

void Transport::BroadcastReliable(std::uint8_t channel, std::span<const std::uint8_t> data) {
  if (serverHost_ == nullptr) return;
  ENetPacket* packet = enet_packet_create(data.data(), data.size(), PacketFlagsReliable);
  if (packet == nullptr) return;
  // To the clients this server deals with, not to every connection of its host: pending
  // connections are nobody's business yet. Like ENet's broadcast, no flush.
  for (ENetPeer* peer : EachOnce(std::array{CurrentPeer, LeftPeer, RightPeer})) {
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) continue;
    if (IsSealed(peer)) {
      ++packet->referenceCount;  // kept for the next peer
      ENetPacket* sealed = SealFor(peer, channel, packet);
      --packet->referenceCount;
      if (sealed != nullptr && !bulk_.Send(peer, channel, sealed) && sealed->referenceCount == 0)
        enet_packet_destroy(sealed);
      continue;
    }
    bulk_.Send(peer, channel, packet);
  }
  if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

bool Transport::ServiceNetwork(std::uint32_t waitMs) {
  if (activeHost_ == nullptr) return false;
  bulk_.Feed();
  if (enet_host_service(activeHost_, &event_, waitMs) <= 0) {
    DropStrangersThatSent();
    SweepPending();
    DropSilentPeers();
    return false;
  }
  HandleEvent();
  DropStrangersThatSent();
  return true;
}

int Transport::InterceptDatagram(ENetHost* host, ENetEvent*) {
  // On every datagram of the server host, the input path among them: an admitted peer's
  // costs a look at its header and first commands.
  const auto sender = FragmentSender(host->receivedData, host->receivedDataLength, host->checksum != nullptr);
  if (!sender || *sender >= host->peerCount) return 0;
  ENetPeer* peer = &host->peers[*sender];
  auto* self = static_cast<Transport*>(peer->data);
  if (self == nullptr || self->IsAdmitted(peer) || peer->state == ENET_PEER_STATE_DISCONNECTED) return 0;
  // Not read at all: ENet would set aside the whole message the fragment claims.
  if (std::none_of(self->strangersThatSent_.begin(), self->strangersThatSent_.end(),
                   [&](const auto& entry) { return entry.first == peer; }))
    self->strangersThatSent_.emplace_back(peer, peer->connectID);
  return 1;
}

void Transport::DropStrangersThatSent() {
  if (strangersThatSent_.empty()) return;
  const auto strangers = std::move(strangersThatSent_);
  strangersThatSent_.clear();
  for (const auto& [peer, connection] : strangers)
    if (peer->connectID == connection && peer->state != ENET_PEER_STATE_DISCONNECTED && !IsAdmitted(peer))
      DropStranger(peer);
}

void Transport::DropStranger(ENetPeer* peer) {
  PeerRecord* record = RecordOf(peer);
  if (record == nullptr) return;
  const std::string address = record->address.empty() ? AddressText(peer->address) : record->address;
  log_.LogLine("Data before the handshake from " + address + ", disconnected");
  EndUnserved(peer);
}

bool Transport::DispatchQueued() {
  if (activeHost_ == nullptr) return false;
  if (enet_host_check_events(activeHost_, &event_) <= 0) return false;
  HandleEvent();
  return true;
}

void Transport::HandleEvent() {
  // Copy the event out: a handler may re-enter and reuse the record.
  const ENetEvent event = event_;
  switch (event.type) {
    case ENET_EVENT_TYPE_RECEIVE:
      // No sweep per packet: the input path must stay short. Deadlines are checked by
      // every service call that finds nothing (the keep-alive ticks among them).
      OnReceive(event);
      return;
    case ENET_EVENT_TYPE_CONNECT:
      OnConnect(event.peer);
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      OnDisconnect(event.peer);
      break;
    default:
      break;
  }
  // A connection came or went: keep room for the next one.
  SweepPending();
}

void Transport::OnReceive(const ENetEvent& event) {
  if (!OpenReceived(event)) return;
  ReceivedPacket packet(event.packet, event.peer, event.channelID, counts_);
  // Before it is admitted, a connection may only ask to be; anything else ends it. A
  // whole control, pointer, key or mouse record is let through and ignored, as nothing is
  // agreed yet: a client sends them when its user changes an option, or pushes at its
  // edge and types, while this computer's user is asked about it. At a user's pace only:
  // a connection that sends more of them than a fast mouse does in a second is dropped.
  if (OnServerHost(event.peer) && activeHost_ == serverHost_.get() && !IsAdmitted(event.peer)) {
    wire::HandshakeRecord record;
    if (IsWholeInputOrControlRecord(event.channelID, packet.Bytes().size())) {
      packet.Release();
      PeerRecord* waiting = RecordOf(event.peer);
      const std::uint64_t now = Now();
      if (waiting != nullptr) {
        if (now - waiting->ignoredSince >= 1000) {
          waiting->ignoredSince = now;
          waiting->ignoredCount = 0;
        }
        if (++waiting->ignoredCount > IgnoredRecordsPerSecond) DropStranger(event.peer);
      }
      return;
    }
    const bool handshake = event.channelID == ChannelHandshake &&
                           (wire::Decode(packet.Bytes(), record) || wire::IsSecureHandshakeMessage(packet.Bytes()));
    if (!handshake) {
      packet.Release();
      DropStranger(event.peer);
      return;
    }
  }
  if (event.channelID != ChannelHandshake && !MaySend(event.peer)) {
    packet.Release();
    return;
  }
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

std::uint64_t Transport::Now() const {
  if (hooks_.TickCount) return hooks_.TickCount();
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Transport::OnServerHost(const ENetPeer* peer) const {
  const ENetHost* host = serverHost_.get();
  return host != nullptr && peer != nullptr && peer >= host->peers && peer < host->peers + host->peerCount &&
         records_.size() == host->peerCount;
}

Transport::PeerRecord* Transport::RecordOf(const ENetPeer* peer) {
  if (!OnServerHost(peer)) return nullptr;
  PeerRecord& record = records_[static_cast<std::size_t>(peer - serverHost_->peers)];
  if (!record.inUse || record.connectID != peer->connectID) {
    record = PeerRecord{};
    record.inUse = true;
    record.connectID = peer->connectID;
    record.since = Now();
  }
  return &record;
}

const Transport::PeerRecord* Transport::FindRecord(const ENetPeer* peer) const {
  if (!OnServerHost(peer)) return nullptr;
  const PeerRecord& record = records_[static_cast<std::size_t>(peer - serverHost_->peers)];
  if (!record.inUse || record.connectID != peer->connectID) return nullptr;
  return &record;
}

bool Transport::IsPending(const ENetPeer* peer) const {
  const PeerRecord* record = FindRecord(peer);
  return record != nullptr && record->announced && !record->requested &&
         peer->state == ENET_PEER_STATE_CONNECTED;
}

// A client holding a slot, or the one whose request is being answered.
bool Transport::IsServed(const ENetPeer* peer) const {
  if (peer == nullptr) return false;
  if (peer == LeftPeer || peer == RightPeer) return true;
  if (peer != CurrentPeer) return false;
  const PeerRecord* record = FindRecord(peer);
  return record != nullptr && record->requested;
}

bool Transport::ServingAClient() const {
  return LeftPeer != nullptr || RightPeer != nullptr || IsServed(CurrentPeer);
}

bool Transport::MaySend(const ENetPeer* peer) const {
  if (serverHost_ == nullptr || activeHost_ != serverHost_.get()) return true;
  return peer != nullptr && (peer == CurrentPeer || peer == LeftPeer || peer == RightPeer);
}

void Transport::SetConnectingAddress(const std::string& address) {
  connectingAddress_.fill('\0');
  address.copy(connectingAddress_.data(), connectingAddress_.size() - 1);
}

bool Transport::IsAdmitted(const ENetPeer* peer) const {
  return peer != nullptr && (peer == LeftPeer || peer == RightPeer);
}

void Transport::SetAsking(ENetPeer* peer, bool asking) {
  if (PeerRecord* record = RecordOf(peer)) record->asking = asking;
}

void Transport::EndUnserved(ENetPeer* peer) {
  Call(hooks_.ConnectionEnded, peer);
  if (PeerRecord* record = RecordOf(peer)) *record = PeerRecord{};
  if (CurrentPeer == peer) CurrentPeer = nullptr;  // it held no slot
  enet_peer_disconnect_now(peer, 0);  // no event follows
}

void Transport::Drop(ENetPeer* peer, PeerRecord& record) {
  if (record.announced && !record.requested)
    log_.LogLine("No handshake from " + record.address + ", disconnected");
  EndUnserved(peer);
}

void Transport::DropSilentPeers() {
  // ENet looks at its timeouts only when a resend falls due, and resends back off, so on a
  // busy machine a dead peer could stay "connected" for twice the loss timeout, holding
  // whatever keys it pressed here. An alive one is heard at least at every ping.
  ENetHost* host = activeHost_;
  for (ENetPeer* peer : EachOnce(std::array{CurrentPeer, LeftPeer, RightPeer, ServerPeer})) {
    if (peer == nullptr || peer->host != host || peer->state != ENET_PEER_STATE_CONNECTED) continue;
    if (ENET_TIME_DIFFERENCE(host->serviceTime, peer->lastReceiveTime) <= LossTimeoutMaximumMs) continue;
    // As ENet does for a timeout: the peer is reset, then its disconnect is handled.
    enet_peer_reset(peer);
    OnDisconnect(peer);
    return;  // the slots changed under this loop
  }
}

// Ends the wait of connections that did not ask to be served in time, then keeps room
// for the next connection by dropping the connections that have waited longest.
void Transport::SweepPending() {
  ENetHost* host = serverHost_.get();
  if (host == nullptr || activeHost_ != host || records_.size() != host->peerCount) return;
  const std::uint64_t now = Now();
  std::size_t free = 0;
  for (std::size_t i = 0; i < host->peerCount; ++i) {
    ENetPeer* peer = &host->peers[i];
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) {
      records_[i] = PeerRecord{};
      ++free;
      continue;
    }
    PeerRecord& record = *RecordOf(peer);
    if (IsServed(peer) || record.asking) {
      record.since = now;
      continue;
    }
    // A zombie's disconnect event is on its way; it frees its room by itself.
    if (peer->state != ENET_PEER_STATE_ZOMBIE && now - record.since >= RequestDeadlineMs) {
      Drop(peer, record);
      ++free;
    }
  }
  while (free < ReservedPeers) {
    ENetPeer* oldest = nullptr;
    for (std::size_t i = 0; i < host->peerCount; ++i) {
      ENetPeer* peer = &host->peers[i];
      if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE || IsServed(peer) ||
          records_[i].asking)
        continue;
      if (oldest == nullptr || records_[i].since < records_[static_cast<std::size_t>(oldest - host->peers)].since)
        oldest = peer;
    }
    if (oldest == nullptr) break;
    Drop(oldest, records_[static_cast<std::size_t>(oldest - host->peers)]);
    ++free;
  }
}

void Transport::Refuse(ENetPeer* peer) {
  EndUnserved(peer);
  log_.LogLine("Connection refused, already connected to a client");
}

void Transport::ForgetSeal(const ENetPeer* peer) {
  std::erase_if(sealed_, [&](const SealedPeer& entry) { return entry.peer == peer; });
}

void Transport::OnConnect(ENetPeer* peer) {
  // A new connection on this peer starts in the clear. Its identity (connectID) may even
  // equal an earlier one's: ENet draws it from the clock and the host's address, which a
  // program started again within the same second can repeat.
  ForgetSeal(peer);
  if (clientHost_ != nullptr && activeHost_ == clientHost_.get()) {
    // A client's own connection to its server is up.
    if (peer != ServerPeer) return;
    CurrentPeer = ServerPeer;
    TunePeer(peer);
    Call(hooks_.ServerConnected);
    return;
  }
  // A connection being asked about keeps no one out: a known client may come meanwhile.
  if (LeftPeer != nullptr || RightPeer != nullptr) {
    Refuse(peer);
    return;
  }
  TunePeer(peer);
  const std::string address = AddressText(peer->address);
  if (PeerRecord* record = RecordOf(peer)) {
    record->announced = true;
    record->address = address;
  }
  // The first to arrive stands as CurrentPeer until one of them asks to be served.
  if (CurrentPeer == nullptr) {
    CurrentPeer = peer;
    SetConnectingAddress(address);
  }
  state_.HandshakeDone = false;
  state_.PeerCapabilities = 0;
  state_.LinkEncrypted = false;
  log_.LogLine("Connection requested from: " + address);
}

RequestVerdict Transport::TakeRequest(ENetPeer* peer, bool besideAQuestion) {
  if (peer == nullptr || !OnServerHost(peer)) return RequestVerdict::Ignored;
  if (peer == LeftPeer || peer == RightPeer) {
    CurrentPeer = peer;
    return RequestVerdict::Serve;
  }
  PeerRecord* record = RecordOf(peer);
  if (!record->announced || peer->state != ENET_PEER_STATE_CONNECTED) return RequestVerdict::Ignored;
  if (record->requested) return peer == CurrentPeer ? RequestVerdict::Serve : RequestVerdict::Ignored;
  if (LeftPeer != nullptr || RightPeer != nullptr || (!besideAQuestion && IsServed(CurrentPeer))) {
    Refuse(peer);
    return RequestVerdict::Refused;
  }
  record->requested = true;
  record->since = Now();
  CurrentPeer = peer;
  SetConnectingAddress(record->address);
  state_.HandshakeDone = false;
  state_.PeerCapabilities = 0;
  state_.LinkEncrypted = false;
  return RequestVerdict::Serve;
}

void Transport::RefuseRequest(ENetPeer* peer) {
  const PeerRecord* record = FindRecord(peer);
  if (record == nullptr || !record->announced || peer->state != ENET_PEER_STATE_CONNECTED) return;
  if (IsAdmitted(peer) || IsServed(peer)) return;
  Refuse(peer);
}

void Transport::OnDisconnect(ENetPeer* peer) {
  ForgetSeal(peer);
  if (state_.IsServer) {
    if (OnServerHost(peer)) Call(hooks_.ConnectionEnded, peer);
    if (PeerRecord* record = RecordOf(peer)) *record = PeerRecord{};
    if (peer != CurrentPeer && peer != LeftPeer && peer != RightPeer) {
      // A connection that was never served (it waited, or was refused) leaves: what is
      // served stays as it is.
      log_.LogLine("Disconnected right client");
      return;
    }
    OnServerDisconnect(peer);
    // One client is served at a time: what it announced left with it.
    state_.PeerCapabilities = 0;
    state_.LinkEncrypted = false;
  } else {
    Call(hooks_.ResetFileTransfer);
    if (CurrentPeer != nullptr) enet_peer_reset(CurrentPeer);
    CurrentPeer = nullptr;
    ServerPeer = nullptr;
    state_.PeerCapabilities = 0;
    state_.LinkEncrypted = false;
    // An answer that was awaited will not come now.
    state_.Connecting = false;
    log_.LogLine("Disconnected");
  }

  if (!state_.FocusLocal) Call(hooks_.SwitchFocus, false);
  Call(hooks_.PeerLost);

  if (!state_.IsServer) {
    Call(hooks_.ShowConnectCaption);
    // A server that said goodbye is called again too: one that ends (a logout, a restart,
    // an upgrade) comes back, and a computer left without its mouse cannot click "Connect
    // to Server". Only a disconnection this computer began itself is not retried.
    if (!state_.DisconnectExpected || state_.GoodbyeReceived) Call(hooks_.ArmReconnect);
    if (state_.GoodbyeReceived) log_.LogLine("The server ended the connection");
    state_.GoodbyeReceived = false;
    Call(hooks_.ShowNotConnected);
  } else if (LeftPeer == nullptr && RightPeer == nullptr) {
    Call(hooks_.ShowNotConnected);
  }

  if (state_.DisconnectExpected && hooks_.TcpLinkConnected && hooks_.TcpLinkConnected())
    Call(hooks_.ForceCloseTcpLink);
  state_.DisconnectExpected = false;
}

void Transport::OnServerDisconnect(ENetPeer* peer) {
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
}

}  // namespace tandrel::net
