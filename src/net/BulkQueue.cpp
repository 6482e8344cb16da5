// Holding large messages back behind the input: cutting their fragments as ENet's window
// empties, keeping each channel's order, and moving small commands ahead.
#include "net/BulkQueue.h"

#include <algorithm>

namespace tandrel::net {

namespace {

// ENet keeps the list node as the first member of its outgoing command, so a node's address is
// also the command's address. The list's end node belongs to no command and must not be passed in.
ENetOutgoingCommand* CommandAt(ENetListIterator position) {
  return reinterpret_cast<ENetOutgoingCommand*>(position);
}

bool IsFragment(const ENetOutgoingCommand* command) {
  const enet_uint8 kind = command->command.header.command & ENET_PROTOCOL_COMMAND_MASK;
  return kind == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || kind == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
}

// The data one fragment carries on this peer's connection, as ENet reckons it.
std::size_t FragmentLength(const ENetPeer* peer) {
  // With an MTU of 1392, a 4-byte protocol header and a 24-byte fragment header leave 1364 bytes
  // of data, or 1360 when the host adds a checksum. The result has to agree with ENet's own
  // reckoning, because Send uses it to tell which messages ENet would split.
  std::size_t length = peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
  if (peer->host->checksum != nullptr) length -= sizeof(enet_uint32);
  return length;
}

// Gives up one reference. ENet takes its own for each command it queues, so a packet whose
// fragments are still in flight outlives this call.
void Unref(ENetPacket* packet) {
  if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

}  // namespace

// Both the peer and its connectID must match: ENet reuses peer records, and what was held for an
// earlier connection must not reach the next one.
BulkQueue::Held* BulkQueue::Find(const ENetPeer* peer) const {
  for (const auto& held : held_)
    if (held->peer == peer && held->connectID == peer->connectID) return held.get();
  return nullptr;
}

// The entries are held by pointer, so the returned reference stays good when held_ grows.
BulkQueue::Held& BulkQueue::Take(ENetPeer* peer) {
  if (Held* held = Find(peer)) return *held;
  auto held = std::make_unique<Held>();
  held->peer = peer;
  held->connectID = peer->connectID;
  held_.push_back(std::move(held));
  return *held_.back();
}

// A peer in DISCONNECT_LATER still sends what ENet has queued, so its waiting fragments can still
// be cut.
bool BulkQueue::Live(const Held& held) {
  const ENetPeer* peer = held.peer;
  return peer->connectID == held.connectID &&
         (peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER);
}

void BulkQueue::Release(Held& held) {
  for (const Item& item : held.items) Unref(item.packet);
  held.items.clear();
  held.fragments = 0;
  std::fill(held.perChannel.begin(), held.perChannel.end(), 0);
}

// Keeps the two counts in step with the list: `fragments` is the sum of what each item has left to
// cut, and `perChannel` is the number of items on each channel, which Send consults to keep the
// order.
void BulkQueue::Hold(Held& held, Item item) {
  ++item.packet->referenceCount;
  held.fragments += item.fragmentCount;
  held.perChannel[item.channel] += 1;
  held.items.push_back(item);
}

void BulkQueue::Done(Held& held) {
  // A copy, because pop_front destroys the item while its channel and packet are still needed.
  const Item item = held.items.front();
  held.items.pop_front();
  held.perChannel[item.channel] -= 1;
  // Cut has already counted down each fragment it queued, so a finished item takes off nothing
  // here; only fragments never cut would be subtracted.
  held.fragments -= item.fragmentCount - std::min(item.next, item.fragmentCount);
  Unref(item.packet);
}

bool BulkQueue::Send(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
  // What ENet itself refuses.
  if (peer->state != ENET_PEER_STATE_CONNECTED || channel >= peer->channelCount ||
      packet->dataLength > peer->host->maximumPacketSize)
    return false;
  Held* held = Find(peer);
  if (held != nullptr && !Live(*held)) Release(*held);

  // ENet sends a message of more than one fragment as reliable fragments, unless it may
  // go as unreliable ones; only the former are cut here.
  const std::size_t fragmentLength = FragmentLength(peer);
  const bool cut = packet->dataLength > fragmentLength && (packet->flags & ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT) == 0;
  // A small message also waits when its channel has anything held; handing it to ENet now would
  // let it overtake the earlier message and take a sequence number out of the middle of its
  // fragments.
  if (cut || (held != nullptr && held->perChannel[channel] > 0)) {
    Item item;
    item.packet = packet;
    item.channel = channel;
    if (cut) {
      // Rounds up: 3000 bytes at 1364 a fragment give 4363 / 1364 = 3 fragments.
      const std::size_t count = (packet->dataLength + fragmentLength - 1) / fragmentLength;
      // Refused before Hold takes a reference, so the packet is still the caller's.
      if (count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) return false;
      item.fragmentCount = static_cast<std::uint32_t>(count);
      item.fragmentLength = static_cast<std::uint32_t>(fragmentLength);
    }
    Hold(held != nullptr ? *held : Take(peer), item);
    return true;
  }

  // Remembers the last node before the send, so that the node after it is the first one this send
  // added. On an empty list the mark is the end node itself, whose next is the list's first
  // command.
  const ENetListIterator mark = enet_list_previous(enet_list_end(&peer->outgoingCommands));
  if (enet_peer_send(peer, channel, packet) != 0) return false;
  const ENetListIterator queued = enet_list_next(mark);
  if (queued != enet_list_end(&peer->outgoingCommands) && !IsFragment(CommandAt(queued)))
    MoveAhead(peer, channel, CommandAt(queued));
  return true;
}

// Moves a command just queued to directly before the first fragment in ENet's list. With K1 F F K2
// queued, K2 on another channel than the fragments, the list becomes K1 K2 F F: K2 passes the
// fragments but not K1.
void BulkQueue::MoveAhead(ENetPeer* peer, std::uint8_t channel, ENetOutgoingCommand* command) {
  ENetList& outgoing = peer->outgoingCommands;
  ENetListIterator firstFragment = enet_list_end(&outgoing);
  for (ENetListIterator position = enet_list_begin(&outgoing); position != &command->outgoingCommandList;
       position = enet_list_next(position)) {
    const ENetOutgoingCommand* queued = CommandAt(position);
    if (!IsFragment(queued)) continue;
    // Behind a fragment of its own channel the command stays where it is.
    if (queued->command.header.channelID == channel) return;
    if (firstFragment == enet_list_end(&outgoing)) firstFragment = position;
  }
  if (firstFragment == enet_list_end(&outgoing)) return;
  enet_list_remove(&command->outgoingCommandList);
  enet_list_insert(firstFragment, command);
}

// Returns true only when the item is finished and removed, and false when room or memory ran out;
// the item then stays in front and goes on from `next`. The starting sequence number is fixed at
// the first fragment, since each queued fragment advances the channel's counter: with the counter
// at 10, three fragments take 11 to 13 and all name 11 as their start.
bool BulkQueue::Cut(Held& held, std::size_t& room) {
  Item& item = held.items.front();
  ENetPeer* peer = held.peer;
  // Nothing else of this channel is set up while its fragments are cut, so they take the
  // consecutive sequence numbers from the next one on, as ENet gives them.
  if (item.next == 0)
    item.startSequenceNumber = ENET_HOST_TO_NET_16(peer->channels[item.channel].outgoingReliableSequenceNumber + 1);
  const std::size_t total = item.packet->dataLength;
  while (room > 0 && item.next < item.fragmentCount) {
    const std::size_t offset = static_cast<std::size_t>(item.next) * item.fragmentLength;
    // The last fragment carries the remainder: for 3000 bytes at 1364, fragment 2 starts at 2728
    // and holds 272.
    const std::size_t length = std::min<std::size_t>(item.fragmentLength, total - offset);
    ENetProtocol command{};
    command.header.command = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    command.header.channelID = item.channel;
    command.sendFragment.startSequenceNumber = item.startSequenceNumber;
    command.sendFragment.dataLength = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(length));
    command.sendFragment.fragmentCount = ENET_HOST_TO_NET_32(item.fragmentCount);
    command.sendFragment.fragmentNumber = ENET_HOST_TO_NET_32(item.next);
    command.sendFragment.totalLength = ENET_HOST_TO_NET_32(static_cast<enet_uint32>(total));
    command.sendFragment.fragmentOffset = ENET_HOST_TO_NET_32(static_cast<enet_uint32>(offset));
    if (enet_peer_queue_outgoing_command(peer, &command, item.packet, static_cast<enet_uint32>(offset),
                                         static_cast<enet_uint16>(length)) == nullptr)
      return false;  // out of memory: tried again at the next feed
    // Advanced only after ENet took the fragment, so a failed one is cut again with the same
    // number and offset.
    ++item.next;
    --held.fragments;
    --room;
  }
  if (item.next < item.fragmentCount) return false;
  // Destroys the item that `item` refers to, so nothing may use it afterwards.
  Done(held);
  return true;
}

void BulkQueue::Feed() {
  for (auto it = held_.begin(); it != held_.end();) {
    Held& held = **it;
    if (!Live(held)) Release(held);
    if (!held.items.empty()) {
      const ENetList& outgoing = held.peer->outgoingCommands;
      std::size_t queued = 0;
      for (ENetListIterator position = enet_list_begin(&outgoing); position != enet_list_end(&outgoing);
           position = enet_list_next(position))
        queued += IsFragment(CommandAt(position)) ? 1 : 0;
      // With 90 fragments queued there is room for 6; with 96 or more there is none, and the
      // comparison keeps the unsigned subtraction from wrapping.
      std::size_t room = FeedFragments > queued ? FeedFragments - queued : 0;
      while (!held.items.empty()) {
        const Item& front = held.items.front();
        if (front.fragmentCount == 0) {
          // A small message whose channel's turn has come: sent behind what was cut.
          enet_peer_send(held.peer, front.channel, front.packet);
          Done(held);
          continue;
        }
        // Stopping at an unfinished item leaves everything behind it waiting, which keeps the
        // order of the held messages.
        if (room == 0 || !Cut(held, room)) break;
      }
    }
    if (held.items.empty())
      it = held_.erase(it);
    else
      ++it;
  }
}

// Fragments already handed to ENet are not counted: a message with 40 fragments uncut and two
// small ones behind it give 42.
std::size_t BulkQueue::Waiting(const ENetPeer* peer) const {
  const Held* held = Find(peer);
  if (held == nullptr || !Live(*held)) return 0;
  std::size_t whole = 0;
  for (const Item& item : held->items) whole += item.fragmentCount == 0 ? 1 : 0;
  return held->fragments + whole;
}

// Each entry is released first, because destroying a Held does not give back its packet
// references.
void BulkQueue::Clear() {
  for (auto& held : held_) Release(*held);
  held_.clear();
}

}  // namespace tandrel::net
