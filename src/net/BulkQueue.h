// Large messages (a clipboard, a piece of a file) go out behind the input, not ahead of it.
//
// ENet cuts a message larger than one datagram into fragments and queues them all at once,
// in one list with everything else the peer is sent, and sends that list in order within a
// window of bytes in flight. A key press queued after a 30 MB clipboard would wait for all
// of it, and every send walks the whole list, so the loop itself slows down while it lasts.
// The queue holds the fragments of large messages back and hands them to ENet a few at a
// time, enough to keep its window full; a small message queued meanwhile is moved ahead of
// the fragments that wait, unless fragments of its own channel wait (a channel's messages
// arrive in the order they were sent, and a receiver acknowledges only so far ahead).
//
// Owns the fragments it holds and their share of the message. The peer's connection is
// checked before each hand-over; fragments of a connection that ended are released.
#pragma once

#include <enet/enet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tandrel::net {

class BulkQueue {
 public:
  // Fragments handed to ENet at a time per peer: more than its window of bytes in flight
  // (64 KiB), so the window never runs dry between two services.
  static constexpr std::size_t FeedFragments = 96;

  BulkQueue() = default;
  ~BulkQueue() { Clear(); }
  BulkQueue(const BulkQueue&) = delete;
  BulkQueue& operator=(const BulkQueue&) = delete;

  // Right before enet_peer_send to `peer`: where its queue ends.
  static ENetListIterator Mark(ENetPeer* peer);
  // Right after enet_peer_send queued a message on `channel` to `peer` behind `mark`: a
  // fragmented message is taken in to wait its turn, without a walk over its fragments; a
  // single command is moved ahead of waiting fragments of other channels.
  void Queued(ENetPeer* peer, std::uint8_t channel, ENetListIterator mark);
  // Tops up every peer's ENet queue from what waits. Call before ENet sends.
  void Feed();
  // Fragments that wait for `peer`'s current connection.
  std::size_t Waiting(const ENetPeer* peer) const;
  // Releases everything held (the hosts are going away).
  void Clear();

 private:
  // What waits for one connection. Its list's links point at the list itself: it never
  // moves in memory.
  struct Held {
    ENetPeer* peer = nullptr;
    enet_uint32 connectID = 0;
    ENetList commands;
    std::size_t count = 0;
    std::array<std::size_t, 256> perChannel{};
  };
  Held* Find(const ENetPeer* peer) const;
  Held& Take(ENetPeer* peer);
  void Hold(Held& held, ENetListIterator first, ENetListIterator last, std::size_t count);
  static bool Live(const Held& held);
  static void Release(Held& held);
  static void MoveAhead(ENetPeer* peer, std::uint8_t channel, ENetOutgoingCommand* command);

  std::vector<std::unique_ptr<Held>> held_;
};

}  // namespace tandrel::net
