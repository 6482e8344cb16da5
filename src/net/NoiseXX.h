// The Noise XX exchange under the secure link's handshake (X25519, ChaCha20-Poly1305,
// SHA-256), with nothing of Tandrel's own in it: SecureHandshake adds the prologue's label,
// the payloads and the pairing code. Its ephemeral key may be given, so that the exchange
// can be checked against known messages. Internal to src/net.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/SecureHandshake.h"

namespace tandrel::net::noise {

using Bytes = std::vector<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

Hash Sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
Hash HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b = {});
// HKDF as Noise defines it (HMAC-SHA256), its first two outputs.
void Hkdf(const Hash& chainingKey, std::span<const std::uint8_t> input, Hash& first, Hash& second);

class NoiseXX {
 public:
  // `prologue` whole, as both sides hold it.
  NoiseXX(bool initiator, const IdentityKeyPair& identity, std::span<const std::uint8_t> prologue);
  ~NoiseXX();
  NoiseXX(const NoiseXX&) = delete;
  NoiseXX& operator=(const NoiseXX&) = delete;

  // Instead of a fresh one, before this side's first message.
  void SetEphemeral(const IdentityKeyPair& ephemeral);

  // This side's next message with `payload`, or the payload of the peer's next message:
  // none when it is not that side's turn, a key is unusable (of small order) or the message
  // does not authenticate. After a none the exchange is of no further use.
  std::optional<Bytes> WriteMessage(std::span<const std::uint8_t> payload);
  std::optional<Bytes> ReadMessage(std::span<const std::uint8_t> message);

  bool Finished() const { return message_ == 3; }
  const Hash& HandshakeHash() const { return h_; }
  const PublicKey& RemoteStatic() const { return rs_; }
  // Split(): the initiator's sending key first. SplitLabelled: a further pair from the same
  // chaining key, HKDF(ck, label), in the same order.
  void Split(Hash& initiatorToResponder, Hash& responderToInitiator) const;
  void SplitLabelled(std::span<const std::uint8_t> label, Hash& initiatorToResponder,
                     Hash& responderToInitiator) const;

 private:
  void MixHash(std::span<const std::uint8_t> data);
  void MixKey(std::span<const std::uint8_t> input);
  bool MixDh(const IdentityKeyPair& local, const PublicKey& remote);
  void EncryptAndHash(std::span<const std::uint8_t> plaintext, Bytes& out);
  bool DecryptAndHash(std::span<const std::uint8_t> ciphertext, Bytes& plaintext);
  void WriteEphemeral(Bytes& out);
  bool ReadEphemeral(std::span<const std::uint8_t>& rest);
  bool ReadStatic(std::span<const std::uint8_t>& rest);

  bool initiator_;
  IdentityKeyPair s_;
  IdentityKeyPair e_;
  bool hasEphemeral_ = false;
  PublicKey rs_{};
  PublicKey re_{};
  Hash h_{};
  Hash ck_{};
  Hash k_{};
  bool hasKey_ = false;
  std::uint64_t n_ = 0;
  int message_ = 0;  // messages written or read so far
};

}  // namespace tandrel::net::noise
