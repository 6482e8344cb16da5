// Large messages (a clipboard, a piece of a file) go out behind the input, not ahead of it.
//
// ENet cuts a message larger than one datagram into fragments and queues them all at once,
// in one list with everything else the peer is sent, and sends that list in order within a
// window of bytes in flight. A key press queued after a 30 MB clipboard would wait for all
// of it; every send walks the whole list; and cutting 30 MB into some 22 000 fragments
// holds the loop for over ten milliseconds by itself.
//
// So the queue takes a large reliable message whole and cuts its fragments a few at a time,
// as ENet's window empties, exactly as ENet would have cut them: the same commands, the
// same consecutive sequence numbers, the same bytes on the wire. A small message sent
// meanwhile goes ahead of the waiting fragments, unless a message of its own channel waits:
// then it waits behind it, unsent, so that a channel's messages keep the order they were
// sent in and a message's fragments keep their numbers together.
//
// Holds one reference to each message it keeps. The peer's connection is checked before
// each hand-over; messages of a connection that ended are released.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tandrel::net {

class BulkQueue {
 public:
  // Fragments in ENet's queue per peer, topped up to this: more than its window of bytes
  // in flight (64 KiB), so the window never runs dry between two services.
  static constexpr std::size_t FeedFragments = 96;

  BulkQueue() = default;
  ~BulkQueue() { Clear(); }
  BulkQueue(const BulkQueue&) = delete;
  BulkQueue& operator=(const BulkQueue&) = delete;

  // Sends `packet` to `peer` on `channel`, as enet_peer_send would: false when it is
  // refused (the packet is then still the caller's), else it is ENet's or the queue's.
  bool Send(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet);
  // Tops up every peer's ENet queue from what waits. Call before ENet sends.
  void Feed();
  // Fragments and messages that wait for `peer`'s current connection.
  std::size_t Waiting(const ENetPeer* peer) const;
  // Releases everything held (the hosts are going away).
  void Clear();

 private:
  // A message that waits: a large one cut as it goes (`next` is its next fragment), or a
  // small one that waits behind a message of its channel.
  struct Item {
    ENetPacket* packet = nullptr;
    std::uint8_t channel = 0;
    std::uint32_t fragmentCount = 0;  // 0: sent whole
    std::uint32_t fragmentLength = 0;
    std::uint32_t next = 0;
    enet_uint16 startSequenceNumber = 0;
  };
  // What waits for one connection, in the order it was sent.
  struct Held {
    ENetPeer* peer = nullptr;
    enet_uint32 connectID = 0;
    std::deque<Item> items;
    std::size_t fragments = 0;  // not yet cut
    std::vector<std::size_t> perChannel = std::vector<std::size_t>(256, 0);
  };
  Held* Find(const ENetPeer* peer) const;
  Held& Take(ENetPeer* peer);
  static bool Live(const Held& held);
  static void Release(Held& held);
  static void Hold(Held& held, Item item);
  static void Done(Held& held);
  // Cuts and queues fragments of the front item until `room` are queued or it is done.
  static bool Cut(Held& held, std::size_t& room);
  static void MoveAhead(ENetPeer* peer, std::uint8_t channel, ENetOutgoingCommand* command);

  std::vector<std::unique_ptr<Held>> held_;
};

}  // namespace tandrel::net
