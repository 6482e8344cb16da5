// A packet received from the peer, owned until released. Every received packet is
// released exactly once: by its handler's Release() or, failing that, when the object
// goes away. A handler copies what it needs and releases before it opens anything modal.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <span>

namespace tandrel::net {

struct PacketCounts {
  std::uint64_t received = 0;
  std::uint64_t released = 0;
};

class ReceivedPacket {
 public:
  ReceivedPacket(ENetPacket* packet, ENetPeer* peer, std::uint8_t channel, PacketCounts& counts)
      : packet_(packet), peer_(peer), channel_(channel), counts_(counts) {
    ++counts_.received;
  }
  ReceivedPacket(const ReceivedPacket&) = delete;
  ReceivedPacket& operator=(const ReceivedPacket&) = delete;
  ~ReceivedPacket() { Release(); }

  // Empty once released.
  std::span<const std::uint8_t> Bytes() const {
    if (packet_ == nullptr) return {};
    return {packet_->data, packet_->dataLength};
  }
  ENetPeer* Peer() const { return peer_; }
  std::uint8_t Channel() const { return channel_; }
  // ENet's packet flags as received (reliable, unsequenced); 0 once released.
  std::uint32_t Flags() const { return packet_ == nullptr ? 0 : packet_->flags; }
  bool Released() const { return packet_ == nullptr; }

  // Hands the packet itself over (counted as released here): its new owner destroys it,
  // on any thread.
  ENetPacket* Take() {
    ENetPacket* packet = packet_;
    if (packet != nullptr) ++counts_.released;
    packet_ = nullptr;
    return packet;
  }
  void Release() {
    if (packet_ == nullptr) return;
    enet_packet_destroy(packet_);
    packet_ = nullptr;
    ++counts_.released;
  }

 private:
  ENetPacket* packet_;
  ENetPeer* peer_;
  std::uint8_t channel_;
  PacketCounts& counts_;
};

}  // namespace tandrel::net
