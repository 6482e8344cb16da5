// Sealing and opening what crosses a secure link, once its handshake is done: the ENet
// packets of one connection (PacketCipher) and the frames of its TCP data link
// (StreamCipher). An AEAD with a counter for its nonce; see docs/secure-link.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/SecureHandshake.h"

namespace tandrel::net {

// One connection's ENet packets, both ways. Each channel, and on it the unsequenced
// packets apart from the others, counts its own packets: a sealed packet carries its
// count (8 bytes) before the ciphertext and its tag (16 bytes). A reliable packet opens
// only as the next one of its channel; an unsequenced one only once, and only within the
// last 1024 of its channel.
class PacketCipher {
 public:
  static constexpr std::size_t Overhead = 24;
  explicit PacketCipher(const SessionKeys& keys);
  ~PacketCipher();

  // Seals `plaintext` into `out`, which holds exactly plaintext.size() + Overhead bytes
  // (it may not overlap the plaintext).
  void Seal(std::uint8_t channel, bool unsequenced, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Opens a received packet in place: its plaintext, within `sealed`, or none when it is
  // too short, fails authentication, was opened before, or (reliable) is not the next one.
  std::optional<std::span<std::uint8_t>> Open(std::uint8_t channel, bool unsequenced, std::span<std::uint8_t> sealed);

  // Packets that did not open: in all, and since the last one that did.
  std::uint64_t Failures() const { return failures_; }
  std::uint32_t FailuresInARow() const { return failuresInARow_; }
  // A reliable packet that authenticated under a count past the next one expected: the one
  // expected was changed or forged on the way (ENet acknowledged it and never sends it
  // again), so nothing more opens on its channel. The connection cannot go on.
  bool ReliableLost() const { return reliableLost_; }

 private:
  struct Counters;
  SymmetricKey send_;
  SymmetricKey receive_;
  std::unique_ptr<Counters> counters_;
  std::uint64_t failures_ = 0;
  std::uint32_t failuresInARow_ = 0;
  bool reliableLost_ = false;
};

// One direction's key of a TCP data link, sealing and opening a record by its count: what
// StreamCipher does one record after another, here in any order (records worked on side by
// side). May be used from several threads at once.
class StreamRecordKey {
 public:
  static constexpr std::size_t TagSize = 16;
  explicit StreamRecordKey(const SymmetricKey& key);
  ~StreamRecordKey();
  StreamRecordKey(const StreamRecordKey&) = delete;
  StreamRecordKey& operator=(const StreamRecordKey&) = delete;

  // Seals record `count` into `out` (plaintext.size() + TagSize bytes, the tag last); `out`
  // may start where the plaintext starts.
  void Seal(std::uint64_t count, std::span<const std::uint8_t> plaintext, std::uint8_t* out) const;
  // Opens record `count` in place: its ciphertext, then its tag. False when it does not open.
  bool Open(std::uint64_t count, std::span<std::uint8_t> sealed) const;
  // The same with the tag kept apart from the ciphertext.
  bool Open(std::uint64_t count, std::span<std::uint8_t> ciphertext, const std::uint8_t* tag) const;

 private:
  SymmetricKey key_;
};

// One TCP data link's frames, both ways, in order: the nonce is each direction's frame
// count, so a frame dropped, repeated or moved on the way never opens, nor does any after.
class StreamCipher {
 public:
  static constexpr std::size_t Overhead = 16;
  StreamCipher(const SymmetricKey& sendKey, const SymmetricKey& receiveKey);
  ~StreamCipher();

  // Seals the next frame into `out`, exactly plaintext.size() + Overhead bytes; `out` may
  // start where `plaintext` starts (in place).
  void Seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Opens the next frame in place: its plaintext, the first sealed.size() - Overhead
  // bytes of `sealed`, or none (and nothing opens after it).
  std::optional<std::span<std::uint8_t>> Open(std::span<std::uint8_t> sealed);

 private:
  StreamRecordKey send_;
  StreamRecordKey receive_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool broken_ = false;
};

}  // namespace tandrel::net
