// Holding large messages back behind the input: taking fragments in, moving small
// commands ahead, and handing fragments to ENet a few at a time.
#include "net/BulkQueue.h"

#include <algorithm>

namespace tandrel::net {

namespace {

ENetOutgoingCommand* CommandAt(ENetListIterator position) {
  return reinterpret_cast<ENetOutgoingCommand*>(position);
}

bool IsFragment(const ENetOutgoingCommand* command) {
  const enet_uint8 kind = command->command.header.command & ENET_PROTOCOL_COMMAND_MASK;
  return kind == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || kind == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
}

void Free(ENetOutgoingCommand* command) {
  if (ENetPacket* packet = command->packet) {
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
  }
  enet_free(command);
}

}  // namespace

BulkQueue::Held* BulkQueue::Find(const ENetPeer* peer) const {
  for (const auto& held : held_)
    if (held->peer == peer && held->connectID == peer->connectID) return held.get();
  return nullptr;
}

BulkQueue::Held& BulkQueue::Take(ENetPeer* peer) {
  if (Held* held = Find(peer)) return *held;
  auto held = std::make_unique<Held>();
  held->peer = peer;
  held->connectID = peer->connectID;
  enet_list_clear(&held->commands);
  held_.push_back(std::move(held));
  return *held_.back();
}

void BulkQueue::Hold(Held& held, ENetListIterator first, ENetListIterator last, std::size_t count) {
  held.count += count;
  held.perChannel[CommandAt(first)->command.header.channelID] += count;
  enet_list_move(enet_list_end(&held.commands), first, last);
}

bool BulkQueue::Live(const Held& held) {
  const ENetPeer* peer = held.peer;
  return peer->connectID == held.connectID &&
         (peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER);
}

void BulkQueue::Release(Held& held) {
  while (!enet_list_empty(&held.commands))
    Free(static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(&held.commands))));
  held.count = 0;
  held.perChannel.fill(0);
}

ENetListIterator BulkQueue::Mark(ENetPeer* peer) { return enet_list_previous(enet_list_end(&peer->outgoingCommands)); }

void BulkQueue::Queued(ENetPeer* peer, std::uint8_t channel, ENetListIterator mark) {
  ENetList& outgoing = peer->outgoingCommands;
  // What the send queued follows the mark: one command, or a message's fragments.
  const ENetListIterator first = enet_list_next(mark);
  if (first == enet_list_end(&outgoing)) return;
  const ENetListIterator last = enet_list_previous(enet_list_end(&outgoing));
  ENetOutgoingCommand* command = CommandAt(first);

  Held* held = Find(peer);
  if (held != nullptr && !Live(*held)) {
    Release(*held);
    held = nullptr;
  }
  if (IsFragment(command)) {
    const std::size_t count = ENET_NET_TO_HOST_32(command->command.sendFragment.fragmentCount);
    Hold(held != nullptr ? *held : Take(peer), first, last, count);
    return;
  }
  // Behind fragments of its own channel it keeps its place in the channel's order.
  if (held != nullptr && held->perChannel[channel] > 0) return Hold(*held, first, last, 1);
  MoveAhead(peer, channel, command);
}

void BulkQueue::MoveAhead(ENetPeer* peer, std::uint8_t channel, ENetOutgoingCommand* command) {
  ENetList& outgoing = peer->outgoingCommands;
  ENetListIterator firstFragment = enet_list_end(&outgoing);
  for (ENetListIterator position = enet_list_begin(&outgoing); position != &command->outgoingCommandList;
       position = enet_list_next(position)) {
    const ENetOutgoingCommand* queued = CommandAt(position);
    if (!IsFragment(queued)) continue;
    if (queued->command.header.channelID == channel) return;
    if (firstFragment == enet_list_end(&outgoing)) firstFragment = position;
  }
  if (firstFragment == enet_list_end(&outgoing)) return;
  enet_list_remove(&command->outgoingCommandList);
  enet_list_insert(firstFragment, command);
}

void BulkQueue::Feed() {
  for (auto it = held_.begin(); it != held_.end();) {
    Held& held = **it;
    if (!Live(held)) Release(held);
    if (held.count > 0) {
      ENetList& outgoing = held.peer->outgoingCommands;
      std::size_t queued = 0;
      for (ENetListIterator position = enet_list_begin(&outgoing); position != enet_list_end(&outgoing);
           position = enet_list_next(position))
        queued += IsFragment(CommandAt(position)) ? 1 : 0;
      while (queued < FeedFragments && held.count > 0) {
        auto* command = static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(&held.commands)));
        --held.count;
        --held.perChannel[command->command.header.channelID];
        queued += IsFragment(command) ? 1 : 0;
        enet_list_insert(enet_list_end(&outgoing), command);
      }
    }
    if (held.count == 0)
      it = held_.erase(it);
    else
      ++it;
  }
}

std::size_t BulkQueue::Waiting(const ENetPeer* peer) const {
  const Held* held = Find(peer);
  return held != nullptr && Live(*held) ? held->count : 0;
}

void BulkQueue::Clear() {
  for (auto& held : held_) Release(*held);
  held_.clear();
}

}  // namespace tandrel::net
