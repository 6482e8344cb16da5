// Sealing and opening a secure link's ENet packets and TCP frames with ChaCha20-Poly1305.
#include "net/SecureChannel.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tandrel::net {

namespace {

// Turns plaintext into authenticated ciphertext and back for two kinds of traffic, with a count in
// the nonce so that none repeats under one key. Packets carry their count, as unsequenced ones may
// be lost or reordered: Open reads it, judges it against the channel's state, checks the tag and
// only then moves that state. Stream frames carry no count: both ends keep their own and must step
// together, so one failure ends the receiving direction for good.
constexpr std::size_t CountSize = 8;
constexpr std::size_t TagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t Channels = 256;
constexpr std::uint64_t Window = 1024;
static_assert(PacketCipher::Overhead == CountSize + TagSize);
static_assert(StreamCipher::Overhead == TagSize);
static_assert(StreamRecordKey::TagSize == TagSize);

using Nonce = std::uint8_t[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("libsodium could not start: no random source\n", stderr);
    std::abort();
  }
}

// A caller's fault, not a peer's: the buffer was sized by the caller.
void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "secure link: %s\n", what);
    std::abort();
  }
}

// Lowest byte first on any machine, so that both ends build the same nonce: 258 becomes 02 01 and
// six zero bytes.
void PutCount(std::uint8_t* out, std::uint64_t count) {
  for (std::size_t i = 0; i < CountSize; ++i) out[i] = static_cast<std::uint8_t>(count >> (8 * i));
}

std::uint64_t GetCount(const std::uint8_t* in) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < CountSize; ++i) count |= std::uint64_t{in[i]} << (8 * i);
  return count;
}

// A packet's nonce: its channel and class, two zero bytes, its count. The two directions
// have keys of their own, so the same nonce under each never meets the same key.
void PacketNonce(std::uint8_t channel, bool unsequenced, std::uint64_t count, Nonce& nonce) {
  // Channel 3, unsequenced, count 258 gives 03 01 00 00 02 01 00 00 00 00 00 00. The class byte is
  // needed because both classes count from 0 under one key.
  nonce[0] = channel;
  nonce[1] = unsequenced ? 1 : 0;
  nonce[2] = nonce[3] = 0;
  PutCount(nonce + 4, count);
}

void StreamNonce(std::uint64_t count, Nonce& nonce) {
  std::memset(nonce, 0, 4);
  PutCount(nonce + 4, count);
}

// The unsequenced packets of one channel that were opened: the highest count and, for the
// 1024 counts up to it, which ones.
struct ReplayWindow {
  bool any = false;
  std::uint64_t highest = 0;
  std::uint64_t seen[Window / 64] = {};

  bool Fresh(std::uint64_t count) const {
    if (!any || count > highest) return true;
    // With highest at 2000, count 977 is 1023 behind and still judged by its bit; 976 is 1024
    // behind, shares its slot with 2000, and is refused.
    if (highest - count >= Window) return false;
    return (seen[(count % Window) / 64] >> (count % 64) & 1) == 0;
  }

  // Only for a count that was Fresh and authenticated.
  void Take(std::uint64_t count) {
    if (!any || count > highest) {
      const std::uint64_t advance = any ? count - highest : Window;
      if (advance >= Window) {
        std::memset(seen, 0, sizeof seen);
      } else {
        // Going from 5 to 9 clears the slots of 6 to 9, which may still hold counts 1024 lower.
        // Those skipped stay clear, so a late 7 can still open once.
        for (std::uint64_t c = highest + 1; c <= count; ++c) seen[(c % Window) / 64] &= ~(std::uint64_t{1} << (c % 64));
      }
      highest = count;
      any = true;
    }
    seen[(count % Window) / 64] |= std::uint64_t{1} << (count % 64);
  }
};

}  // namespace

struct PacketCipher::Counters {
  std::uint64_t sent[Channels][2] = {};      // the next count to send, reliable and unsequenced
  std::uint64_t reliable[Channels] = {};     // the next reliable count expected
  ReplayWindow unsequenced[Channels];
};

PacketCipher::PacketCipher(const SessionKeys& keys)
    : send_(keys.PacketSend), receive_(keys.PacketReceive), counters_(std::make_unique<Counters>()) {
  EnsureSodium();
}

PacketCipher::~PacketCipher() {
  // sodium_memzero is not optimised away, as a plain memset just before the memory is freed may
  // be.
  sodium_memzero(send_.data(), send_.size());
  sodium_memzero(receive_.data(), receive_.size());
}

void PacketCipher::Seal(std::uint8_t channel, bool unsequenced, std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> out) {
  Require(out.size() == plaintext.size() + Overhead, "a sealed packet's buffer of the wrong size");
  std::uint64_t& next = counters_->sent[channel][unsequenced ? 1 : 0];
  // A wrap would start again at 0 and repeat a nonce under the same key.
  Require(next != UINT64_MAX, "a channel's packet count ran out");
  // The count is spent here, whether or not the packet is sent afterwards; a sealed reliable
  // packet that never leaves makes a gap the receiver's Open does not pass.
  const std::uint64_t count = next++;
  Nonce nonce;
  PacketNonce(channel, unsequenced, count, nonce);
  PutCount(out.data(), count);
  // 100 bytes become 124: count, ciphertext, tag. The nonce's first two bytes, channel and class,
  // also go in as additional data; the count needs no such entry, as a changed one gives another
  // nonce and the tag fails.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + CountSize, nullptr, plaintext.data(), plaintext.size(),
                                            nonce, 2, nullptr, nonce, send_.data());
}

std::optional<std::span<std::uint8_t>> PacketCipher::Open(std::uint8_t channel, bool unsequenced,
                                                          std::span<std::uint8_t> sealed) {
  const auto refuse = [this]() -> std::optional<std::span<std::uint8_t>> {
    ++failures_;
    if (failuresInARow_ != UINT32_MAX) ++failuresInARow_;
    return std::nullopt;
  };
  // Also keeps the size subtractions below from wrapping. Exactly 24 bytes can be an empty packet,
  // returned as an empty span and not as none.
  if (sealed.size() < Overhead) return refuse();
  const std::uint64_t count = GetCount(sealed.data());
  // Judged before the tag, which is cheaper, but the window moves only after it.
  if (!unsequenced && count > counters_->reliable[channel] && !reliableLost_) {
    // Checked aside, so that the packet itself stays as it came.
    Nonce nonce;
    PacketNonce(channel, false, count, nonce);
    std::vector<std::uint8_t> scratch(sealed.size() - Overhead);
    reliableLost_ = crypto_aead_chacha20poly1305_ietf_decrypt(scratch.data(), nullptr, nullptr, sealed.data() + CountSize,
                                                              sealed.size() - CountSize, nonce, 2, nonce,
                                                              receive_.data()) == 0;
    sodium_memzero(scratch.data(), scratch.size());
  }
  if (unsequenced ? !counters_->unsequenced[channel].Fresh(count) : count != counters_->reliable[channel])
    return refuse();
  Nonce nonce;
  PacketNonce(channel, unsequenced, count, nonce);
  std::uint8_t* ciphertext = sealed.data() + CountSize;
  // A failure leaves the channel's counters as they were, so a forged packet cannot use up the
  // count of the genuine one.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(ciphertext, nullptr, nullptr, ciphertext, sealed.size() - CountSize,
                                                nonce, 2, nonce, receive_.data()) != 0)
    return refuse();
  if (unsequenced)
    counters_->unsequenced[channel].Take(count);
  else
    ++counters_->reliable[channel];
  failuresInARow_ = 0;
  return sealed.subspan(CountSize, sealed.size() - Overhead);
}

StreamRecordKey::StreamRecordKey(const SymmetricKey& key) : key_(key) { EnsureSodium(); }

StreamRecordKey::~StreamRecordKey() { sodium_memzero(key_.data(), key_.size()); }

// The caller picks the count and must not use one twice for different plaintexts under this key,
// as nothing here remembers it. No member changes, so calls may run side by side.
void StreamRecordKey::Seal(std::uint64_t count, std::span<const std::uint8_t> plaintext, std::uint8_t* out) const {
  Nonce nonce;
  StreamNonce(count, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr, plaintext.data(),
                                                     plaintext.size(), nullptr, 0, nullptr, nonce, key_.data());
}

bool StreamRecordKey::Open(std::uint64_t count, std::span<std::uint8_t> sealed) const {
  if (sealed.size() < TagSize) return false;
  return Open(count, sealed.first(sealed.size() - TagSize), sealed.data() + sealed.size() - TagSize);
}

bool StreamRecordKey::Open(std::uint64_t count, std::span<std::uint8_t> ciphertext, const std::uint8_t* tag) const {
  Nonce nonce;
  StreamNonce(count, nonce);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(ciphertext.data(), nullptr, ciphertext.data(),
                                                            ciphertext.size(), tag, nullptr, 0, nonce,
                                                            key_.data()) == 0;
}

StreamCipher::StreamCipher(const SymmetricKey& sendKey, const SymmetricKey& receiveKey)
    : send_(sendKey), receive_(receiveKey) {}

StreamCipher::~StreamCipher() = default;

void StreamCipher::Seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  Require(out.size() == plaintext.size() + Overhead, "a sealed frame's buffer of the wrong size");
  Require(sent_ != UINT64_MAX, "the data link's frame count ran out");
  send_.Seal(sent_++, plaintext, out.data());
}

std::optional<std::span<std::uint8_t>> StreamCipher::Open(std::span<std::uint8_t> sealed) {
  // Once broken_ is set, nothing more is decrypted. received_ moves only on success, so it names
  // the frame that is due.
  if (broken_ || !receive_.Open(received_, sealed)) {
    broken_ = true;
    return std::nullopt;
  }
  ++received_;
  return sealed.first(sealed.size() - Overhead);
}

}  // namespace tandrel::net
